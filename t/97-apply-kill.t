# Exactly once under kill -9: `tessmark apply --target` is killed at random moments of its work
# (in a statement, between a statement and its commit, in the bookkeeping, between transactions)
# and started again each time from the target's own progress row, at least 30 times; then the
# target terminates its sessions in the middle of a run; then it runs to the end. The target's
# tables, its progress row and its per-table counts of applied changes must equal those of a
# run that was never interrupted: nothing lost, nothing applied twice. Serially, then threaded
# on 4 sessions (several transactions in flight at every kill).
use strict;
use warnings;
use Test::More;
use POSIX ();
use Time::HiRes ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmTarget qw(start_apply_tests table_contents);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my ($writer, $dir, $cluster) = start_apply_tests();

my $seed = $ENV{TSM_KILL_SEED} // time;
srand $seed;
diag("kill moments drawn with seed $seed (TSM_KILL_SEED repeats them)");

mkdir "$dir/logs" or die $!;
my ($rc, undef, $err) = run_program($writer, '--workload', 'rows', '--fit-types', '--rollbacks', '--concurrent', 12,
                                    '--size-mb', 6, '--out', "$dir/logs/redo.log", '--dictionary-json', "$dir/dict.json");
die "workload: $err" if $rc;
($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/mirror.db", "$dir/dict.json");
die "dict-import: $err" if $rc;
($rc, undef, $err) = run_tessmark('mine', '--plog', "$dir/mined.plog", '--dict-db', "$dir/mirror.db", "$dir/logs/redo.log");
die "mine: $err" if $rc;

my %target;
for my $name (qw(whole killed threaded)) {
    $target{$name} = $cluster->new_target($name, 'app');
    ($rc, undef, $err) = run_tessmark('target-init', '--target', $target{$name}{connect}, '--db', "$dir/mirror.db");
    die "target-init $name: $err" if $rc;
}
my @apply = ('--db', "$dir/mirror.db", "$dir/mined.plog");

# What a target holds: the replicated rows, the progress row, the counts of applied changes.
sub state_of {
    my ($name) = @_;
    my $dbh = $target{$name}{dbh};
    my $progress = join ' ', $dbh->selectrow_array("select current_scn, last_xid from $name.tsmkapply");
    my $stats = join ',', map { join ':', @$_ }
        @{ $dbh->selectall_arrayref("select object_id, threadid, lcr_count from $name.tsmkapply_stats order by 1, 2") };
    return { rows => table_contents($dbh, 'app'), progress => $progress, stats => $stats };
}
sub progress_of {
    my ($name) = @_;
    return join ' ', map { $_ // '' }
        $target{$name}{dbh}->selectrow_array("select current_scn, last_xid from $name.tsmkapply");
}

# The target that is killed and how it is applied to.
my %how = (killed => [], threaded => ['--threaded', '--sessions', 4]);
my $victim;

# tessmark apply on the target that is killed, in the background: its process id.
sub start_apply {
    my $pid = fork // die "fork: $!";
    return $pid if $pid;
    open STDOUT, '>', "$dir/killed.out" or die $!;
    open STDERR, '>', "$dir/killed.err" or die $!;
    exec $^X, "-Mblib=$build", 'perl/bin/tessmark', 'apply', '--target', $target{$victim}{connect}, @{ $how{$victim} },
        @apply;
    die "exec: $!";
}

# The uninterrupted run, and how long a run takes that finds nothing left to do.
my $t0 = Time::HiRes::time();
($rc, my $out, $err) = run_tessmark('apply', '--target', $target{whole}{connect}, @apply);
is($rc, 0, 'the uninterrupted run') or diag($err);
my $whole_seconds = Time::HiRes::time() - $t0;
$t0 = Time::HiRes::time();
($rc, undef, $err) = run_tessmark('apply', '--target', $target{whole}{connect}, @apply);
is($rc, 0, 'a run with nothing left to do') or diag($err);
my $idle_seconds = Time::HiRes::time() - $t0;
my ($rows_applied) = $out =~ /^apply: (\d+) rows applied/m;
diag(sprintf 'the whole run: %.2f s, %d rows; a run with nothing to do: %.2f s', $whole_seconds, $rows_applied // 0,
     $idle_seconds);

# A run in the background, watched until it has committed something: its process id, or undef
# and its exit status when it ended first.
sub start_working_apply {
    my $before = progress_of($victim);
    my $pid = start_apply();
    my $deadline = Time::HiRes::time() + 3 * $idle_seconds + 10;
    while (Time::HiRes::time() < $deadline && progress_of($victim) eq $before) {
        return (undef, $? >> 8) if waitpid($pid, POSIX::WNOHANG()) == $pid;
        Time::HiRes::sleep(0.005);
    }
    return ($pid);
}

for my $name (qw(killed threaded)) {
    $victim = $name;
    subtest "kills, $name" => \&kills;
}

sub kills {
    # Kills: the test watches the progress row of a run and kills it a random moment after the run's
    # first commit: in a statement, between a statement and its commit, in the bookkeeping, between
    # transactions. Drawn from the time of the first commit, not from a guess at when a run gets to
    # work, the kills do not run out of work however fast or slow the build is; a kill counts when the
    # run was still working and the target moved meanwhile.
    my $work = $whole_seconds > $idle_seconds ? $whole_seconds - $idle_seconds : 1;
    my $spread = $work / 100 > 0.02 ? $work / 100 : 0.02;
    my ($effective, $rounds) = (0, 0);
    while ($effective < 30 && $rounds < 120) {
        ++$rounds;
        my $before = progress_of($victim);
        my ($pid, $status) = start_working_apply();
        Time::HiRes::sleep(rand $spread) if $pid;
        # A run that has ended meanwhile is reaped here; a running one is killed.
        if ($pid && waitpid($pid, POSIX::WNOHANG()) == $pid) {
            ($pid, $status) = (undef, $? >> 8);
        }
        if (!$pid) {
            # It ended by itself: with success only when everything was applied.
            is($status, 0, "round $rounds ended by itself with success") or diag(`cat $dir/killed.err`);
            last if $status != 0;
            last if progress_of($victim) eq progress_of('whole');
            next;
        }
        kill 'KILL', $pid;
        waitpid $pid, 0;
        ++$effective if progress_of($victim) ne $before;
    }
    diag("$effective kills during work in $rounds rounds; the target then at " . progress_of($victim) . ' of '
         . progress_of('whole'));
    cmp_ok($effective, '>=', 30, 'at least 30 kills while the run was working') or diag("rounds: $rounds");

    # The target ends the apply's sessions in the middle of its work: the run stops with a report
    # that says so, and nothing of the transaction it was in is kept.
    subtest 'sessions terminated by the target' => sub {
        for my $try (1 .. 5) {
            my ($pid) = start_working_apply();
            next if !$pid;  # it had finished its work
            $target{$victim}{dbh}->selectall_arrayref(
                qq{select pg_terminate_backend(pid) from pg_stat_activity where usename = '$victim'});
            waitpid $pid, 0;
            my $status = $? >> 8;
            next if $status == 0;  # it had finished its work
            my $report = do { local (@ARGV, $/) = "$dir/killed.err"; <> };
            # Found in a statement, the bookkeeping or the commit: killed (ORA-00028), then not
            # connected (ORA-03114) for whatever comes after on that session.
            like($report, qr/target session was lost|ORA-00028|ORA-03114/, 'the report says the session was lost');
            return;
        }
        pass('the runs finished before their sessions were ended');
    };

    ($rc, $out, $err) = run_tessmark('apply', '--target', $target{$victim}{connect}, @{ $how{$victim} }, @apply);
    is($rc, 0, 'the run after the last kill ends') or diag($err);
    my ($whole, $killed) = (state_of('whole'), state_of($victim));
    is($killed->{progress}, $whole->{progress}, 'the progress rows are equal');
    is($killed->{stats}, $whole->{stats}, 'the counts of applied changes are equal (none applied twice)');
    ok($killed->{rows} eq $whole->{rows}, 'the replicated tables are equal') or do {
        my %w = map { $_ => 1 } split /\n/, $whole->{rows};
        my %k = map { $_ => 1 } split /\n/, $killed->{rows};
        diag("only after kills: $_") for grep { !$w{$_} } (sort keys %k)[0 .. 9];
        diag("only without kills: $_") for grep { defined && !$k{$_} } (sort grep { !$k{$_} } keys %w)[0 .. 9];
    };
}
$_->{dbh}->disconnect for values %target;

done_testing;
