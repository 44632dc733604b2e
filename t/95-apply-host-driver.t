# The host driver: `tessmark apply --driver host` hands each statement to the reference host, which
# runs it through DBI on its own connection, translated by the engine's translator. One fixture
# workload (rollbacks and rollbacks to a savepoint among concurrent transactions) applied through
# the host and through the engine's sessions leaves the same rows and the same progress row, equal
# to the workload's source state; a second run through the host applies nothing, and target errors
# and row counts stop the apply as they do through the sessions.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(run_program run_tessmark);
use TsmTarget qw(start_apply_tests table_contents);

my ($writer, $dir, $cluster) = start_apply_tests();

my $c = "$dir/case";
mkdir $_ or die "$_: $!" for $c, "$c/logs";
my ($rc, $out, $err) = run_program($writer, '--workload', 'rows', '--fit-types', '--size-mb', 1, '--rollbacks',
                                   '--concurrent', 12, '--out', "$c/logs/redo_%t_%s.log", '--expected', "$c/expected.json",
                                   '--initial-rows', "$c/initial.json", '--dictionary-json', "$c/dict.json");
is($rc, 0, 'workload written') or BAIL_OUT($err);
($rc, undef, $err) = run_tessmark('dict-import', '--db', "$c/mirror.db", "$c/dict.json");
is($rc, 0, 'dictionary imported') or BAIL_OUT($err);
($rc, undef, $err) = run_tessmark('mine', '--plog', "$c/mined.plog", '--dict-db', "$c/mirror.db", sort glob "$c/logs/*");
is($rc, 0, 'mined') or BAIL_OUT($err);

my %applied;
for my $driver (qw(oci host)) {
    subtest "applied through $driver" => sub {
        my $target = $cluster->new_target($driver, 'app');
        my ($rc, $out, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
        is($rc, 0, 'target prepared') or return diag($err);
        ($rc, $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db",
                                         '--driver', $driver, "$c/mined.plog");
        is($rc, 0, 'applied') or return diag($err);
        is($err, '', 'without warnings');
        my ($summary) = $out =~ /^(apply: \d+ rows applied: [^;]*; \d+ conflicts)/m;
        my ($crc, $cout, $cerr) = run_program($^X, 'tools/target_compare.pl', '--expected', "$c/expected.json",
                                              '--initial-rows', "$c/initial.json", '--dictionary-json', "$c/dict.json",
                                              '--dsn', $target->{dsn}, '--user', 'tessmark');
        is($crc, 0, 'the target equals the source state of the workload') or diag($cout, $cerr);
        $applied{$driver} = {
            rows     => table_contents($target->{dbh}, 'app'),
            progress => [$target->{dbh}->selectrow_array("select current_scn, last_xid from $driver.tsmkapply")],
            summary  => $summary,
        };
        if ($driver eq 'host') {
            ($rc, $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db",
                                             '--driver', 'host', "$c/mined.plog");
            is($rc, 0, 'second run') or diag($err);
            like($out, qr/^apply: 0 transactions committed, 0 rolled back/m, 'applies nothing') or diag($out);
            is(table_contents($target->{dbh}, 'app'), $applied{host}{rows}, 'the target is unchanged');

        }
        $target->{dbh}->disconnect;
    };
}
ok(length $applied{oci}{rows}, 'the workload left rows');
is($applied{host}{rows}, $applied{oci}{rows}, 'both drivers leave the same rows');
is_deeply($applied{host}{progress}, $applied{oci}{progress}, 'and the same progress row');
is($applied{host}{summary}, $applied{oci}{summary}, 'and count the same changes');

# A key violation on the target is an error of its own (ORA-00001, never "no row"): a customer
# the workload inserts is there already, under a unique index; the apply stops at its insert.
subtest 'a key violation through the host stops the apply' => sub {
    my $target = $cluster->new_target('dup', 'app');
    my ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
    is($rc, 0, 'target prepared') or return diag($err);
    my ($id) = $applied{host}{rows} =~ /^customers: (\d+)\|/m or return fail('the workload inserts customers');
    $target->{dbh}->do("insert into app.customers (id) values ($id)");
    $target->{dbh}->do('create unique index customers_id on app.customers (id)');
    ($rc, undef, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", '--driver', 'host',
                                      "$c/mined.plog");
    isnt($rc, 0, 'the apply stops');
    like($err, qr/Conflict ERROR on APP\.CUSTOMERS, INSERT, XID [0-9a-f.]+: ORA-00001: .*\b$id\b/,
         'at the insert of that customer, with the key violation') or diag($err);
    is_deeply($target->{dbh}->selectcol_arrayref("select name from app.customers where id = $id"), [undef],
              'the row there is left as it was');
    $target->{dbh}->disconnect;
};

# The rows scenario's update without key columns matches two rows on the target: through the host,
# too, the apply stops there with the same report, that transaction not committed.
subtest 'an update that matches two rows stops the apply through the host' => sub {
    my $s = "$dir/scenario";
    mkdir $_ or die "$_: $!" for $s, "$s/logs";
    my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--threads', 2, '--out', "$s/logs/redo.log",
                                        '--expected', "$s/expected.json", '--initial-rows', "$s/initial.json",
                                        '--dictionary-json', "$s/dict.json");
    is($rc, 0, 'scenario written') or return diag($err);
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$s/mirror.db", "$s/dict.json");
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$s/mined.plog", '--dict-db', "$s/mirror.db", sort glob "$s/logs/*");
    is($rc, 0, 'mined') or return diag($err);
    my $target = $cluster->new_target('scenario', 'app');
    ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$s/mirror.db");
    is($rc, 0, 'target prepared') or return diag($err);
    ($rc, undef, $err) = run_program($^X, 'tools/target_compare.pl', '--seed', '--initial-rows', "$s/initial.json",
                                     '--dictionary-json', "$s/dict.json", '--dsn', $target->{dsn}, '--user', 'tessmark');
    is($rc, 0, 'the rows that exist before the log seeded') or return diag($err);
    ($rc, undef, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$s/mirror.db", '--driver', 'host',
                                      "$s/mined.plog");
    isnt($rc, 0, 'the apply stops');
    like($err, qr/Conflict TOO_MANY on APP\.EVENTS, UPDATE, XID 0009\.009\.00009009: Command affected 2 row\(s\)/,
         'naming the table, the operation, the transaction and the outcome') or diag($err);
    my ($events) = $target->{dbh}->selectrow_array(q{select count(*) from app.events where handled = timestamp '2024-03-15 12:40:00'});
    is($events, 0, 'nothing of it is on the target');
    $target->{dbh}->disconnect;
};

# Row subsetting: customers with an odd ID are outside the table's subset (its conditions in
# TSMKAPPLY_DICT_TABLES, on new values for inserts, old and new for updates, old for deletes).
# Through either driver the target holds exactly the even customers of the whole run, and every
# other table as before.
subtest 'row subsetting through both drivers' => sub {
    require JSON::PP;
    my $dict = JSON::PP->new->decode(do { local (@ARGV, $/) = "$c/dict.json"; <> });
    my ($customers) = map { $_->{OBJ_} } grep { $_->{NAME} eq 'CUSTOMERS' } @{ $dict->{'TSMKOBJ$'} };
    ok($customers, 'the workload has its customers table') or return;
    my $even = join "\n", grep { !/^customers: (\d+)\|/ || $1 % 2 == 0 } split /\n/, $applied{oci}{rows};
    my %held;
    for my $driver (qw(oci host)) {
        my $target = $cluster->new_target("subset_$driver", 'app');
        my ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
        is($rc, 0, "$driver: target prepared") or return diag($err);
        my $cond = 'MOD(ID, 2) = 0';
        $target->{dbh}->do("update subset_$driver.tsmkapply_dict_tables set apply_filter_cond_insert = ?, "
                           . 'apply_filter_cond_update_pre = ?, apply_filter_cond_update_post = ?, '
                           . 'apply_filter_cond_delete = ? where source_object_id = ?', undef, ($cond) x 4, $customers);
        ($rc, my $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", '--driver',
                                            $driver, "$c/mined.plog");
        is($rc, 0, "$driver: applied") or return diag($err);
        my ($summary) = $out =~ /^(apply: \d+ rows applied: [^;]*; \d+ conflicts)/m;
        is($summary, $applied{oci}{summary}, "$driver: every change counted as applied, those outside the subset too");
        $held{$driver} = table_contents($target->{dbh}, 'app');
        $target->{dbh}->disconnect;
    }
    ok($even ne $applied{oci}{rows}, 'the subset leaves customers out');
    is($held{oci}, $even, 'through the sessions: the even customers, every other row');
    is($held{host}, $even, 'through the host: the same');
};

# The apply package through the host: with APPLY_PKG_ALWAYS the engine's package block runs on the
# host's connection before every change (through the same translation), and a trigger on the
# target reads the transaction id it set.
subtest 'the apply package through the host' => sub {
    my $target = $cluster->new_target('pkg_host', 'app');
    my ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
    is($rc, 0, 'target prepared') or return diag($err);
    my $dbh = $target->{dbh};
    $dbh->do('create table app.seen (xid text, scn text)');
    $dbh->do('grant insert on app.seen to public');
    $dbh->do(q{create function app.seen() returns trigger language plpgsql as $$ begin
               insert into app.seen values (current_setting('tsmkapply_pkg.xid', true), current_setting('tsmkapply_pkg.scn', true));
               return new; end $$});
    $dbh->do('create trigger seen before insert on app.customers for each row execute function app.seen()');
    my $config = "$dir/pkg.conf";
    open my $fh, '>', $config or die "$config: $!";
    print {$fh} "APPLY_PKG_ALWAYS = Y\n";
    close $fh;
    ($rc, undef, $err) = run_tessmark('--config', $config, 'apply', '--target', $target->{connect}, '--db', "$c/mirror.db",
                                      '--driver', 'host', "$c/mined.plog");
    is($rc, 0, 'applied') or return diag($err);
    my ($n, $xids, $blank) = $dbh->selectrow_array(
        q{select count(*), count(distinct xid), count(*) filter (where coalesce(xid, '') = '' or coalesce(scn, '') = '') from app.seen});
    ok($n > 0, "the trigger saw $n inserts");
    ok($xids > 1, "of $xids transactions");
    is($blank, 0, 'each with the transaction id and SCN the package was given');
    $dbh->disconnect;
};

# The host's query callback of the NEWER and OLDER handlers, called as the engine calls it: the
# row count and the first value, through the same translation; a query the target refuses stops
# the apply.
subtest 'the host runs the comparison query of NEWER and OLDER' => sub {
    require Orvane::Tessmark::ApplyEngine;
    require Orvane::Tessmark::Apply;
    my $target = $cluster->new_target('query_host', 'app');
    my $dbh = DBI->connect($target->{dsn}, 'query_host', '', { RaiseError => 1, PrintError => 0, AutoCommit => 0 });
    my @r = Orvane::Tessmark::ApplyEngine::execute_SQL_query(
        $dbh, 'select decision from (select 1 decision from dual union all select :1 from dual order by decision) subq', '',
        [0]);
    is_deeply(\@r, [2, 0], 'two rows, the first one 0');
    @r = Orvane::Tessmark::ApplyEngine::execute_SQL_query($dbh, 'select 7 from dual where 1 = 0', '', []);
    is_deeply(\@r, [0, 0], 'no row');
    ok(!eval { Orvane::Tessmark::ApplyEngine::execute_SQL_query($dbh, 'select NO_SUCH from dual', '', []); 1 },
       'a failing query stops');
    like("$@", qr/Execution of 'select NO_SUCH from dual' failed/, 'naming it');
    $dbh->disconnect;
    $target->{dbh}->disconnect;
};

# A wrong driver name is a usage error.
($rc, undef, $err) = run_tessmark('apply', '--target', 'x@pg:host=127.0.0.1', '--db', "$c/mirror.db", '--driver', 'odbc',
                                  "$c/mined.plog");
isnt($rc, 0, 'an unknown driver is refused');
like($err, qr/--driver is oci or host, not 'odbc'/, 'naming it');

done_testing;
