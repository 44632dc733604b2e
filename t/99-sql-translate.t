# The translator the host driver runs its statements through, called as the host calls it: the
# same translation the session layer makes, with the bind names that give each $k its value.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use Orvane::Tessmark::Host;
use Orvane::Tessmark::ApplyEngine;

plan skip_all => 'the replayer is built without the target session layer'
    unless defined &Orvane::Tessmark::ApplyEngine::sql_translate_text;

sub tr_ { [Orvane::Tessmark::ApplyEngine::sql_translate_text($_[0])] }

my @cases = (
    ['binds by name, numbered by first appearance, a repeated name once',
     'update "APP"."Orders" set "NAME" = :2 where "ID" = :1 and "CODE" = :2',
     ['update "app"."oRDERS" set "name" = $1 where "id" = $2 and "code" = $1', '2,1', 'dml', 0]],
    ['an insert: quoted names swap case, unquoted names are left to fold',
     'insert into "APP".ORDERS ("ID", "Name") values (:1, :2)',
     ['insert into "app".ORDERS ("id", "nAME") values ($1, $2)', '1,2', 'dml', 0]],
    ['a literal is never looked into',
     q{delete from "T" where "X" = ':1' and "Y" = :1},
     [q{delete from "t" where "x" = ':1' and "y" = $1}, '1', 'dml', 0]],
    ['the transaction name becomes transaction-local settings',
     q{SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_0a.1b.2c'},
     [q{select set_config('tsm.transaction_name', 'TESSMK_DBID_123456789_XID_0a.1b.2c', true), }
      . q{set_config('application_name', left('TESSMK_DBID_123456789_XID_0a.1b.2c', 63), false)}, '', 'transaction_name', 0]],
);
for my $c (@cases) {
    my ($name, $oracle, $want) = @$c;
    is_deeply(tr_($oracle), $want, $name);
}

my $sysdate = tr_('update "T" set "D" = sysdate where "ID" = :1');
is($sysdate->[1], ' SYSDATE,1', 'the clock is a parameter of its own, named so that no bind can have its name');

my $bad = tr_('alter session set nls_date_format = \'YYYY\'');
is($bad->[3], 2248, 'a statement the target cannot run gives its Oracle error number');
like($bad->[0], qr/\AORA-02248: /, 'and its message in place of the text');
is($bad->[2], 'alter_session', 'with its kind');

my $block = tr_('begin foo; end;');
is($block->[3], 6550, 'an anonymous block that is none of the engine\'s is ORA-06550');

done_testing;
