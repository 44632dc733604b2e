# Redo logs in, rows in the target out: fixture workloads (rollbacks and rollbacks to a savepoint,
# two redo threads with long transactions across log switches, the 19c layout of a pluggable
# database) are mined, the target is prepared by `tessmark target-init` on a private PostgreSQL
# cluster, and `tessmark apply --target` applies them. Every committed row change must arrive once
# (the summary's counts by operation equal the workload's, each table holds the rows its inserts
# and deletes leave, and the target equals the workload's source state where the comparison tool
# is there), and a second run must find everything applied and change nothing.
use strict;
use warnings;
use Test::More;
use JSON::PP ();
use POSIX ();
use Time::HiRes ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark grow_file);
use TsmTarget qw(start_apply_tests table_contents);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my ($writer, $dir, $cluster) = start_apply_tests();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

my @cases = (
    ['rollbacks and rollbacks to a savepoint', ['--rollbacks', '--concurrent', 12]],
    ['two redo threads, long transactions across log switches',
     ['--threads', 2, '--long-changes', 40, '--log-mb', 1, '--lwn-disorder']],
    ['19c, pluggable database', ['--compat', '0x13000000', '--con-id', 3, '--rollbacks'], ['--container-id', 3]],
    ['23ai, 4096-byte blocks, big-endian', ['--compat', '0x17000000', '--con-id', 0, '--block-size', 4096, '--big-endian']],
);
# tools/target_compare.pl on a case's target: (exit code, output, errors).
sub compare {
    my ($c, $name, @mode) = @_;
    return run_program($^X, 'tools/target_compare.pl', @mode, '--expected', "$c/expected.json", '--initial-rows',
                       "$c/initial.json", '--dictionary-json', "$c/dict.json", '--dsn',
                       "dbi:Pg:host=127.0.0.1;port=${\$cluster->port};dbname=db_$name", '--user', 'tessmark');
}

my $n = 0;
for my $case (@cases) {
    my ($name, $options, $mine_options) = @$case;
    subtest $name => sub {
        my $c = "$dir/case" . ++$n;
        mkdir $_ or die "$_: $!" for $c, "$c/logs";
        my ($rc, undef, $err) = run_program($writer, '--workload', 'rows', '--fit-types', '--size-mb', 1, @$options,
                                            '--out', "$c/logs/redo_%t_%s.log", '--expected', "$c/expected.json",
                                            '--initial-rows', "$c/initial.json", '--dictionary-json', "$c/dict.json");
        is($rc, 0, 'workload written') or return diag($err);
        ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$c/mirror.db", "$c/dict.json");
        is($rc, 0, 'dictionary imported') or return diag($err);
        ($rc, undef, $err) = run_tessmark('mine', '--plog', "$c/mined.plog", '--dict-db', "$c/mirror.db",
                                          @{ $mine_options // [] }, sort glob "$c/logs/*");
        is($rc, 0, 'mined') or return diag($err);

        my $target = $cluster->new_target("case$n", 'app');
        ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
        is($rc, 0, 'target prepared') or return diag($err);
        my ($out);
        ($rc, $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", "$c/mined.plog");
        is($rc, 0, 'applied') or return diag($err);
        is($err, '', 'without warnings');

        # What the workload committed, by operation and by table.
        my $expected = JSON::PP->new->decode(slurp("$c/expected.json"));
        my (%ops, %rows);
        for my $ch (@{ $expected->{changes} }) {
            $ops{ $ch->{operation} }++;
            $rows{ lc $ch->{table} } += $ch->{operation} eq 'insert' ? 1 : $ch->{operation} eq 'delete' ? -1 : 0;
        }
        my $changes = @{ $expected->{changes} };
        like($out, qr/^apply: $changes rows applied: ${\($ops{insert} \/\/ 0)} inserted, ${\($ops{update} \/\/ 0)} updated, ${\($ops{delete} \/\/ 0)} deleted, 0 other; 0 conflicts/m,
             "every committed change applied once ($changes)") or diag($out);
        my %held = map { $_ => $target->{dbh}->selectrow_array("select count(*) from app.$_") } keys %rows;
        is_deeply(\%held, \%rows, 'each table holds the rows its inserts and deletes leave');
        my ($scn, $xid) = $target->{dbh}->selectrow_array("select current_scn, last_xid from case$n.tsmkapply");
        is($scn, $expected->{changes}[-1]{commit_scn}, 'the progress row stands at the last commit');

        my ($crc, $cout, $cerr) = compare($c, "case$n");
        is($crc, 0, 'the target equals the source state of the workload') or diag($cout, $cerr);

        # Everything is there: a second run applies nothing and changes nothing.
        my $before = table_contents($target->{dbh}, 'app');
        ($rc, $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", "$c/mined.plog");
        is($rc, 0, 'second run') or return diag($err);
        like($out, qr/^apply: started after SCN $scn /m, 'starts after the progress row');
        like($out, qr/^apply: 0 transactions committed, 0 rolled back/m, 'applies nothing') or diag($out);
        is(table_contents($target->{dbh}, 'app'), $before, 'the target is unchanged');
        $target->{dbh}->disconnect;
    };
}

# A PLOG still being written: --follow applies what has arrived and waits for the rest; the
# target ends as from the finished file. Serially and threaded (the appliers run whenever the
# reading waits).
for my $mode (['follow'], ['follow_threaded', '--threaded', '--sessions', 2]) {
    my ($name, @how) = @$mode;
    subtest "a PLOG still being written, followed ($name)" => sub {
        my $c = "$dir/case1";
        my $bytes = slurp("$c/mined.plog");
        my $growing = "$c/$name.plog";
        my $target = $cluster->new_target($name, 'app');
        my ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
        is($rc, 0, 'target prepared') or return diag($err);
        my $pid = grow_file($growing, $bytes, 20000, 0.005);
        ($rc, my $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", @how,
                                            '--follow', '--poll-interval', 0.02, $growing);
        waitpid $pid, 0;
        is($rc, 0, 'applied while it was written') or return diag($err);
        my ($crc, $cout, $cerr) = compare($c, $name);
        is($crc, 0, 'the target equals the source state of the workload') or diag($cout, $cerr);
        $target->{dbh}->disconnect;
    };
}

# Progress while applying: the counts the progress line shows (called here at every look, in
# this process) grow with the work and end at the summary's.
subtest 'progress reported while applying' => sub {
    require Orvane::Tessmark::Apply;
    require Orvane::Tessmark::Dictionary;
    my $c = "$dir/case1";
    my $target = $cluster->new_target('progress', 'app');
    my ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
    is($rc, 0, 'target prepared') or return diag($err);
    my $mirror = Orvane::Tessmark::Dictionary::open_mirror("$c/mirror.db");
    my @seen;
    my $n = Orvane::Tessmark::Apply::apply_to_target(plogs => ["$c/mined.plog"], mirror => $mirror,
                                                     target => $target->{connect}, progress_interval => 0,
                                                     on_progress => sub { push @seen, $_[0] });
    $mirror->disconnect;
    cmp_ok(scalar @seen, '>', 10, 'progress reported along the way');
    my @commits = map { $_->{commits} } @seen;
    is_deeply(\@commits, [sort { $a <=> $b } @commits], 'transactions committed only grow');
    ok($commits[0] < $n->{commits}, 'the first report comes before the end');
    cmp_ok($seen[-1]{commits}, '<=', $n->{commits}, 'the last report does not pass the summary');
    is($n->{inserts} + $n->{updates} + $n->{deletes}, scalar @{ JSON::PP->new->decode(slurp("$c/expected.json"))->{changes} },
       'the summary counts every committed change');
    $target->{dbh}->disconnect;
};

# The rows scenario's tables hold rows before its log starts (seeded on the target first). Its
# table EVENTS has no key columns, and one update logs only columns that were NULL in two rows:
# that update matches both on the target, and the apply stops there rather than guess; the
# transaction is not committed, those before it are.
subtest 'rows scenario: an update without key columns that matches two rows stops the apply' => sub {
    my $c = "$dir/scenario";
    mkdir $_ or die "$_: $!" for $c, "$c/logs";
    my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--threads', 2, '--out', "$c/logs/redo.log",
                                        '--expected', "$c/expected.json", '--initial-rows', "$c/initial.json",
                                        '--dictionary-json', "$c/dict.json");
    is($rc, 0, 'scenario written') or return diag($err);
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$c/mirror.db", "$c/dict.json");
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$c/mined.plog", '--dict-db', "$c/mirror.db", sort glob "$c/logs/*");
    is($rc, 0, 'mined') or return diag($err);
    my $target = $cluster->new_target('scenario', 'app');
    ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
    is($rc, 0, 'target prepared') or return diag($err);
    ($rc, undef, $err) = compare($c, 'scenario', '--seed');
    is($rc, 0, 'the rows that exist before the log seeded') or return diag($err);
    ($rc, undef, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", "$c/mined.plog");
    isnt($rc, 0, 'the apply stops');
    like($err, qr/Conflict TOO_MANY on APP\.EVENTS, UPDATE, XID 0009\.009\.00009009: Command affected 2 row\(s\)/,
         'naming the table, the operation, the transaction and the outcome');
    my $expected = JSON::PP->new->decode(slurp("$c/expected.json"));
    my ($stop) = map { $_->{commit_scn} } grep { $_->{xid} eq '0009.009.00009009' } @{ $expected->{changes} };
    my ($scn) = $target->{dbh}->selectrow_array('select current_scn from scenario.tsmkapply');
    cmp_ok($scn, '<', $stop, 'the progress row stands before that transaction');
    my ($events) = $target->{dbh}->selectrow_array(q{select count(*) from app.events where handled = timestamp '2024-03-15 12:40:00'});
    is($events, 0, 'nothing of it is on the target');
    $target->{dbh}->disconnect;
};

# Real logs of a 23ai multitenant database (beside the project when present): the insert they hold
# reaches the target, with the progress row at its commit.
subtest 'real 23ai archived logs' => sub {
    my $real = '../shared/realdata/oracle-free-23';
    plan skip_all => 'the real logs are not beside the project' unless -r "$real/dictionary-snapshot-scn-2266634.json";
    my $c = "$dir/real";
    mkdir $c or die "$c: $!";
    my ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$c/mirror.db", "$real/dictionary-snapshot-scn-2266634.json");
    is($rc, 0, 'dictionary imported') or return diag($err);
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$c/mined.plog", '--dict-db', "$c/mirror.db",
                                      glob("$real/arch1_15_*.dbf"), glob("$real/arch1_16_*.dbf"));
    is($rc, 0, 'mined') or return diag($err);
    my $target = $cluster->new_target('real', 'olr_test');
    ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
    is($rc, 0, 'target prepared') or return diag($err);
    ($rc, my $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", "$c/mined.plog");
    is($rc, 0, 'applied') or return diag($err);
    like($out, qr/^apply: 1 rows applied: 1 inserted/m, 'one row');
    is_deeply($target->{dbh}->selectall_arrayref('select id, name from olr_test.test_cdc'), [[1, 'hello world']],
              'OLR_TEST.TEST_CDC holds the inserted row');
    is_deeply([$target->{dbh}->selectrow_array('select current_scn, last_xid from real.tsmkapply')],
              [2267707, '000a.00c.0000023c'], 'the progress row names its commit');
    $target->{dbh}->disconnect;
};

done_testing;
