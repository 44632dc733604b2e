# Conflict handlers of the reference host, end to end: the rows scenario is mined and applied to a
# private PostgreSQL cluster, where one of its updates (APP.EVENTS, no key columns) matches two
# rows: a real TOO_MANY conflict (through the engine's sessions and, for DISCARD, through the host
# driver and threaded too: the session thread leaves the conflict to the host's thread). The settings file's APPLY_CONFLICT_HANDLERS decide what happens
# to it, and the conflict log (APPLY_CONFLICT_LOG) records it.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmTarget qw(start_apply_tests);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my ($writer, $dir, $cluster) = start_apply_tests();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

use constant XID => '0009.009.00009009';    # the update of two EVENTS rows
my $handled = q{select count(*) from app.events where handled = timestamp '2024-03-15 12:40:00'};

# The scenario, mined once.
my $c = "$dir/scenario";
mkdir $_ or die "$_: $!" for $c, "$c/logs";
my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--threads', 2, '--out', "$c/logs/redo.log",
                                    '--expected', "$c/expected.json", '--initial-rows', "$c/initial.json",
                                    '--dictionary-json', "$c/dict.json");
is($rc, 0, 'scenario written') or BAIL_OUT($err);
($rc, undef, $err) = run_tessmark('dict-import', '--db', "$c/mirror.db", "$c/dict.json");
is($rc, 0, 'dictionary imported') or BAIL_OUT($err);
($rc, undef, $err) = run_tessmark('mine', '--plog', "$c/mined.plog", '--dict-db', "$c/mirror.db", sort glob "$c/logs/*");
is($rc, 0, 'mined') or BAIL_OUT($err);
my $expected = JSON::PP->new->decode(slurp("$c/expected.json"));
my $last_commit = $expected->{changes}[-1]{commit_scn};

# A prepared and seeded target, and a settings file with these lines; the apply's (exit code,
# output, errors), the target and the conflict log's lines (split at tabs).
my $n = 0;
sub apply_with {
    my (@settings) = @_;
    my %o = ref $settings[0] ? %{ shift @settings } : ();
    my $how = $o{driver} // 'oci';
    my @driver = $how eq 'threaded' ? ('--threaded', '--sessions', 2) : ('--driver', $how);
    my $name = 'conflicts' . ++$n;
    my $target = $cluster->new_target($name, 'app');
    my ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
    die "target-init: $err" if $rc;
    ($rc, undef, $err) = run_program($^X, 'tools/target_compare.pl', '--seed', '--expected', "$c/expected.json",
                                     '--initial-rows', "$c/initial.json", '--dictionary-json', "$c/dict.json", '--dsn',
                                     "dbi:Pg:host=127.0.0.1;port=${\$cluster->port};dbname=db_$name", '--user', 'tessmark');
    die "seeding: $err" if $rc;
    $o{prepare}->($target) if $o{prepare};
    my $log = "$dir/$name.log";
    my $config = "$dir/$name.conf";
    open my $fh, '>', $config or die "$config: $!";
    print {$fh} map { "$_\n" } "APPLY_CONFLICT_LOG = $log", "APPLY_CONFLICT_RETRY_WAIT = 0", @settings;
    close $fh;
    my @result = run_tessmark('--config', $config, 'apply', '--target', $target->{connect}, '--db', "$c/mirror.db",
                              @driver, "$c/mined.plog");
    my @lines = -e $log ? map { [split /\t/, $_, -1] } split /\n/, slurp($log) : ();
    return (@result, $target, \@lines);
}

for my $driver (qw(oci host threaded)) {
subtest "DISCARD with the statement rolled back: the apply goes on, the conflict is logged ($driver)" => sub {
    my ($rc, $out, $err, $target, $log) = apply_with({ driver => $driver }, 'APPLY_CONFLICT_HANDLERS = APP.EVENTS:TOO_MANY:DISCARD',
                                                     '_APPLY_STATEMENT_ROLLBACK_WHEN_TOO_MANY = Y');
    is($rc, 0, 'applied to the end') or diag($err);
    like($out, qr/; 1 conflicts/, 'the summary counts the conflict') or diag($out);
    is($target->{dbh}->selectrow_array($handled), 0, 'neither row took the update');
    my ($scn) = $target->{dbh}->selectrow_array("select current_scn from conflicts$n.tsmkapply");
    is($scn, $last_commit, 'every transaction committed, the progress row at the last commit');
    is(scalar @$log, 1, 'one line in the conflict log') or diag(explain($log));
    my %line;
    @line{qw(time id event table xid scn key handler retry error statement)} = @{ $log->[0] // [] };
    is($line{event}, 'CONFLICT', 'a conflict');
    is($line{table}, 'APP.EVENTS', 'of the table');
    is($line{xid}, XID, 'of the transaction');
    is($line{handler}, 'DISCARD', 'with its handler');
    is($line{error}, 'Command affected 2 row(s).', 'and the outcome');
    like($line{statement}, qr/^update "?APP"?\."EVENTS" set .*'2024\.03\.15 12:40:00'/, 'the statement with its values')
        or diag($line{statement});
    like($line{id}, qr/^\d+-1$/, 'the conflict id: the run and its number');
};

subtest "DISCARD without the statement rollback keeps what the statement did ($driver)" => sub {
    my ($rc, undef, $err, $target, $log) = apply_with({ driver => $driver }, 'APPLY_CONFLICT_HANDLERS = APP.EVENTS:*:DISCARD:NOLOG');
    is($rc, 0, 'applied to the end') or diag($err);
    is($target->{dbh}->selectrow_array($handled), 2, 'both rows took the update');
    is(scalar @$log, 0, 'NOLOG: nothing in the conflict log');
};
}

# PLSQL: a function on the target decides; through the host, the host runs the engine's block.
for my $driver (qw(oci host)) {
subtest "PLSQL: the target's function says to ignore the change ($driver)" => sub {
    my $prepare = sub {
        my ($target) = @_;
        $target->{dbh}->do(q{create function app.decide(o app.events, found boolean, k app.events, n app.events)
                               returns text language sql as $$ select '0 ' $$});
        $target->{dbh}->do('grant execute on function app.decide to public');
    };
    my ($rc, undef, $err, $target) = apply_with({ driver => $driver, prepare => $prepare },
                                                'APPLY_CONFLICT_HANDLERS = APP.EVENTS:TOO_MANY:PLSQL:LOG:APP.DECIDE',
                                                '_APPLY_STATEMENT_ROLLBACK_WHEN_TOO_MANY = Y');
    is($rc, 0, 'applied to the end') or diag($err);
    is($target->{dbh}->selectrow_array($handled), 0, 'neither row took the update');
};
}

subtest 'no rule for the table: the apply stops as without handlers' => sub {
    my ($rc, undef, $err, $target, $log) = apply_with('APPLY_CONFLICT_HANDLERS = APP.CUSTOMERS:*:DISCARD; APP.*:NO_DATA:DISCARD');
    isnt($rc, 0, 'stopped');
    like($err, qr/Conflict TOO_MANY on APP\.EVENTS, UPDATE, XID ${\XID}: Command affected 2 row\(s\)/, 'with the report');
    is($target->{dbh}->selectrow_array($handled), 0, 'nothing of the transaction on the target');
};

subtest 'PAUSE in a run that cannot ask: the apply stops and says why' => sub {
    my ($rc, undef, $err, $target, $log) = apply_with('APPLY_CONFLICT_HANDLERS = *:*:PAUSE');
    isnt($rc, 0, 'stopped');
    like($err, qr/needs a decision \(PAUSE handler\), and this run is not interactive/, 'naming the reason') or diag($err);
    is_deeply([map { $_->[2] } @$log], ['CONFLICT', 'PAUSE'], 'logged, then the pause');
    is($target->{dbh}->selectrow_array($handled), 0, 'nothing of the transaction on the target');
};

subtest 'a handler rule that is none is refused before anything is applied' => sub {
    my ($rc, undef, $err, $target) = apply_with('APPLY_CONFLICT_HANDLERS = APP.EVENTS:TOO_MANY:SKIP');
    isnt($rc, 0, 'refused');
    like($err, qr/APPLY_CONFLICT_HANDLERS: 'APP\.EVENTS:TOO_MANY:SKIP': unknown handler 'SKIP'/, 'naming the rule');
    my ($scn) = $target->{dbh}->selectrow_array("select current_scn from conflicts$n.tsmkapply");
    ok(!$scn, 'nothing applied');
};

done_testing;
