# Exact restarts through the reference host. A generated workload (several logs per thread, long
# transactions that stay open across many commits and across logs, whole and partial rollbacks,
# LWN groups whose records are not in SCN order) is mined in one run; then again in several runs
# that stop at random SCNs and resume from the state file, in runs killed with SIGKILL at random
# moments, with PLOGs switched by size, and with the first PLOG cut at a redo position. Every way
# must give the committed changes of the single run: nothing lost, nothing written twice, with
# LWN ordering on and off. Two redo threads must give what one thread with the same changes
# gives.
use strict;
use warnings;
use Test::More;
use JSON::PP ();
use POSIX ();
use Time::HiRes ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmChanges qw(parse_dump compare_changes);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $seed = $ENV{TSM_RESTART_SEED} // time;
srand $seed;
diag("random stop points and kill moments from seed $seed (TSM_RESTART_SEED)");

my $dir = scratch_dir();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

# A workload in its own folder: logs, expected changes, dictionary mirror.
# (With '--no-rollbacks' first among the options: nothing is rolled back.)
sub workload {
    my ($name, @options) = @_;
    my $case = "$dir/$name";
    mkdir $case or die "$case: $!";
    my @rollbacks = ('--rollbacks');
    if (@options && $options[0] eq '--no-rollbacks') {
        shift @options;
        @rollbacks = ();
    }
    my ($rc, undef, $err) = run_program($writer, '--workload', 'rows', '--log-mb', 1, '--long-changes', 150,
                                        @rollbacks, '--expected', "$case/expected.json",
                                        '--dictionary-json', "$case/dict.json", '--out', "$case/arch_%t_%s.log",
                                        @options);
    die "writer: $err" if $rc != 0;
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$case/mirror.db", "$case/dict.json");
    die "dict-import: $err" if $rc != 0;
    my $expected = JSON::PP->new->decode(slurp("$case/expected.json"));
    return { dir => $case, expected => $expected, logs => [map { $_->{file} } @{ $expected->{logs} }] };
}

# The committed changes of PLOG files read one after another, as the apply side reads them.
sub changes_of {
    my (@plogs) = @_;
    my $json = '';
    for my $plog (@plogs) {
        my ($rc, $out, $err) = run_program($dump, '--check', $plog);
        die "$dump --check $plog: exit $rc: $out$err" if $rc != 0;
        ($rc, $out, $err) = run_program($dump, '--json', $plog);
        die "$dump --json $plog: exit $rc: $err" if $rc != 0;
        $json .= $out;
    }
    my $r = parse_dump($json);
    die join("\n", @{ $r->{problems} }) if @{ $r->{problems} };
    return $r->{committed};
}

sub mine {
    my ($w, @options) = @_;
    return run_tessmark('mine', '--dict-db', "$w->{dir}/mirror.db", @options, @{ $w->{logs} });
}

# The PLOGs a run with a state file has finished, in order.
sub finished_plogs {
    my ($pattern, $state) = @_;
    my ($next) = slurp($state) =~ /^next_plog_seq (\d+)$/m;
    return map { (my $f = $pattern) =~ s/%s/$_/; $f } 1 .. $next - 1;
}

sub same_changes {
    my ($got, $want, $name) = @_;
    my @diff = compare_changes($got, $want);
    ok(!@diff, $name) or diag(join "\n", @diff[0 .. ($#diff < 9 ? $#diff : 9)]);
}

# Stop SCNs spread over the workload's commits, in order.
sub stop_points {
    my ($w, $count) = @_;
    my @scns = map { $_->{commit_scn} } @{ $w->{expected}{changes} };
    my ($lo, $hi) = ($scns[0], $scns[-1]);
    my %pick;
    $pick{ $lo + int(rand($hi - $lo)) } = 1 while keys %pick < $count;
    return sort { $a <=> $b } keys %pick;
}

my $one = workload('one', '--size-mb', 3, '--seed', 7, '--lwn-disorder');
my ($rc, $out, $err) = mine($one, '--plog', "$one->{dir}/whole.plog");
is($rc, 0, 'the whole workload in one run') or diag($err);
my $whole = changes_of("$one->{dir}/whole.plog");
same_changes($whole, $one->{expected}{changes}, 'one run gives the expected committed changes');
cmp_ok(scalar @$whole, '>', 500, 'a workload of some size');

subtest 'stopped at random SCNs and resumed from the state file' => sub {
    for my $runs (2, 5, 10) {
        my $case = "$one->{dir}/stops_$runs";
        mkdir $case or die $!;
        my @stops = stop_points($one, $runs - 1);
        for my $stop (@stops, undef) {
            my ($rc, $out, $err) = mine($one, '--plog', "$case/p_%s.plog", '--state', "$case/state",
                                        defined $stop ? ('--stop-scn', $stop) : ());
            is($rc, 0, 'run ' . (defined $stop ? "to SCN $stop" : 'to the end')) or diag($err);
            like($out, qr/^stopped at SCN $stop: thread 1 resumes at SCN \d+$/m, 'the summary says where it stopped')
                if defined $stop;
        }
        my $got = changes_of(finished_plogs("$case/p_%s.plog", "$case/state"));
        same_changes($got, $whole, "$runs runs give the changes of one run, nothing repeated");
    }
};

subtest 'logs given a few at a time, as they are archived' => sub {
    my $case = "$one->{dir}/batches";
    mkdir $case or die $!;
    my @logs = @{ $one->{logs} };
    cmp_ok(scalar @logs, '>=', 3, 'the workload has several logs');
    for my $n (1 .. $#logs, scalar @logs) {
        my ($rc, $out, $err) = run_tessmark('mine', '--dict-db', "$one->{dir}/mirror.db", '--plog', "$case/p_%s.plog",
                                            '--state', "$case/state", @logs[0 .. $n - 1]);
        is($rc, 0, "run with the first $n logs") or diag($err);
    }
    same_changes(changes_of(finished_plogs("$case/p_%s.plog", "$case/state")), $whole,
                 'the runs give the changes of one run');
};

subtest 'killed at random moments and resumed from the state file' => sub {
    my $case = "$one->{dir}/killed";
    mkdir $case or die $!;
    my @command = ($^X, "-Mblib=$build", 'perl/bin/tessmark', 'mine', '--dict-db', "$one->{dir}/mirror.db",
                   '--plog', "$case/p_%s.plog", '--state', "$case/state", '--plog-transactions', 40, @{ $one->{logs} });
    my ($kills, $finished) = (0, 0);
    for my $round (1 .. 10) {
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            open STDOUT, '>', "$case/out" or die $!;
            open STDERR, '>', "$case/err" or die $!;
            exec @command or die "exec: $!";
        }
        # The last round is let finish.
        if ($round < 10) {
            Time::HiRes::sleep(0.2 + rand(1.0));
            $kills++ if kill 'KILL', $pid;
        }
        waitpid $pid, 0;
        if (($? & 127) == 0) {
            is($? >> 8, 0, "round $round finished") or diag(slurp("$case/err"));
            $finished = 1;
            last;
        }
    }
    ok($finished, "the run finished after $kills kills");
    my $got = changes_of(finished_plogs("$case/p_%s.plog", "$case/state"));
    same_changes($got, $whole, 'the PLOGs of all rounds give the changes of one run');
};

subtest 'PLOGs switched by size end at an SCN' => sub {
    my $case = "$one->{dir}/sized";
    mkdir $case or die $!;
    my ($rc, $out, $err) = mine($one, '--plog', "$case/p_%s.plog", '--plog-size-mb', 1);
    is($rc, 0, 'mined') or diag($err);
    my @plogs = $out =~ /^PLOG (\S+): \d+ bytes$/mg;
    cmp_ok(scalar @plogs, '>=', 3, 'several PLOGs');
    same_changes(changes_of(@plogs), $whole, 'together they give the changes of one PLOG');
    # Each PLOG ends at an SCN: the entries of a PLOG all have lower SCNs than the next one's.
    my @ranges;
    for my $plog (@plogs) {
        my ($rc, $json) = run_program($dump, '--json', $plog);
        my @scns = sort { $a <=> $b } grep { $_ > 0 } $json =~ /"TAG_SCN","size":\d+,"value":(\d+)/g;
        push @ranges, [$scns[0], $scns[-1]];
    }
    my @overlaps = grep { $ranges[$_ - 1][1] >= $ranges[$_][0] } 1 .. $#ranges;
    ok(!@overlaps, 'no SCN has entries in two PLOGs')
        or diag(join ', ', map { "PLOG $_ starts at $ranges[$_][0], the one before ends at $ranges[$_ - 1][1]" } @overlaps);
};

subtest 'LWN ordering off: stopped and resumed, nothing lost or repeated' => sub {
    my $w = workload('ordered', '--size-mb', 2, '--seed', 11);
    my ($rc, undef, $err) = mine($w, '--plog', "$w->{dir}/whole.plog", '--lwn-reorder', 0);
    is($rc, 0, 'one run') or diag($err);
    my $ref = changes_of("$w->{dir}/whole.plog");
    same_changes($ref, $w->{expected}{changes}, 'one run gives the expected changes');
    my $case = "$w->{dir}/stops";
    mkdir $case or die $!;
    for my $stop (stop_points($w, 5), undef) {
        my ($rc, undef, $err) = mine($w, '--plog', "$case/p_%s.plog", '--state', "$case/state", '--lwn-reorder', 0,
                                     defined $stop ? ('--stop-scn', $stop) : ());
        is($rc, 0, 'run ' . (defined $stop ? "to SCN $stop" : 'to the end')) or diag($err);
    }
    same_changes(changes_of(finished_plogs("$case/p_%s.plog", "$case/state")), $ref,
                 'six runs give the changes of one run');
};

subtest 'two redo threads give what one thread gives' => sub {
    my $single = workload('single', '--size-mb', 2, '--seed', 5, '--lwn-disorder', '--threads', 1);
    my $double = workload('double', '--size-mb', 2, '--seed', 5, '--lwn-disorder', '--threads', 2);
    is(scalar(grep { $_ =~ /arch_2_/ } @{ $double->{logs} }) > 0, 1, 'the second workload has logs of thread 2');
    my %got;
    for my $w ($single, $double) {
        my ($rc, undef, $err) = mine($w, '--plog', "$w->{dir}/whole.plog");
        is($rc, 0, 'mined') or diag($err);
        $got{$w} = changes_of("$w->{dir}/whole.plog");
    }
    same_changes($got{$single}, $single->{expected}{changes}, 'one thread: the expected changes');
    same_changes($got{$double}, $got{$single}, 'two threads: the changes of one thread, in the same order');

    # Stopped and resumed, two threads still give the same.
    my $case = "$double->{dir}/stops";
    mkdir $case or die $!;
    for my $stop (stop_points($double, 4), undef) {
        my ($rc, undef, $err) = mine($double, '--plog', "$case/p_%s.plog", '--state', "$case/state",
                                     defined $stop ? ('--stop-scn', $stop) : ());
        is($rc, 0, 'run ' . (defined $stop ? "to SCN $stop" : 'to the end')) or diag($err);
    }
    same_changes(changes_of(finished_plogs("$case/p_%s.plog", "$case/state")), $got{$single},
                 'two threads in five runs: the changes of one run');

    # Logs archived unevenly: a first run with one log of thread 1 and all but the last of thread
    # 2, then the rest. The threads end the first run at different SCNs.
    my @t1 = grep { m{/arch_1_} } @{ $double->{logs} };
    my @t2 = grep { m{/arch_2_} } @{ $double->{logs} };
    $case = "$double->{dir}/uneven";
    mkdir $case or die $!;
    for my $logs ([$t1[0], @t2[0 .. $#t2 - 1]], [@t1, @t2]) {
        my ($rc, undef, $err) = run_tessmark('mine', '--dict-db', "$double->{dir}/mirror.db", '--plog',
                                             "$case/p_%s.plog", '--state', "$case/state", @$logs);
        is($rc, 0, 'run with ' . scalar(@$logs) . ' logs') or diag($err);
    }
    # By commit SCN, each transaction's changes in their order.
    my $by_commit = sub {
        my @c = @_;
        return [map { $c[$_] } sort { $c[$a]{commit_scn} <=> $c[$b]{commit_scn} || $a <=> $b } 0 .. $#c];
    };
    same_changes($by_commit->(@{ changes_of(finished_plogs("$case/p_%s.plog", "$case/state")) }),
                 $by_commit->(@{ $got{$single} }),
                 'logs archived unevenly: the same transactions (the first PLOG ends at another SCN per thread)');

    # Cut at a redo position in each thread: a thread held at its cut waits while the other goes on.
    # (Without rollbacks to a savepoint: one that undoes entries held across the cut can name its
    # savepoint wrongly, see LIMITS in Orvane::Tessmark::Mine.)
    my $plain = workload('double_plain', '--no-rollbacks', '--size-mb', 2, '--seed', 5, '--lwn-disorder',
                         '--threads', 2);
    $case = "$plain->{dir}/cut";
    mkdir $case or die $!;
    my ($rc, undef, $err) = mine($plain, '--plog', "$case/r_%s.plog", '--plog-transactions', 1_000_000);
    is($rc, 0, 'mined with redo positions') or diag($err);
    my (undef, $json) = run_program($dump, '--json', "$case/r_1.plog");
    my %commits;    # per thread (from the entry numbers' range), the commits' redo positions
    for my $line (grep { /"ESTYPE_TRAN_COMMIT"/ } split /\n/, $json) {
        my ($id) = $line =~ /"TAG_LCR_SEQUENCE_ID","size":\d+,"value":(\d+)/;
        my ($rba) = $line =~ /"TAG_RBA","size":\d+,"value":"([^"]+)"/;
        push @{ $commits{ int($id / 10_000_000) } }, $rba;
    }
    my @cuts = map { "$_:$commits{$_}[ @{ $commits{$_} } / ($_ == 1 ? 3 : 2) ]" } sort keys %commits;
    is(scalar @cuts, 2, "cut at @cuts");
    ($rc, my $out, $err) = mine($plain, '--plog', "$case/c_%s.plog", map { ('--cut-rba', $_) } @cuts);
    is($rc, 0, 'mined with the cuts') or diag($err);
    my @plogs = $out =~ /^PLOG (\S+): \d+ bytes$/mg;
    is(scalar @plogs, 2, 'two PLOGs');
    same_changes($by_commit->(@{ changes_of(@plogs) }), $by_commit->(@{ changes_of("$case/r_1.plog") }),
                 'together they give the uncut changes');
};

subtest 'the first PLOG cut at a redo position' => sub {
    my $case = "$one->{dir}/cut";
    mkdir $case or die $!;
    # A PLOG with RBA tags, to take a position from: the commit in the middle.
    my ($rc, undef, $err) = mine($one, '--plog', "$case/r_%s.plog", '--plog-transactions', 1_000_000);
    is($rc, 0, 'mined with redo positions') or diag($err);
    my ($rc2, $json) = run_program($dump, '--json', "$case/r_1.plog");
    my @commits = grep { /"ESTYPE_TRAN_COMMIT"/ } split /\n/, $json;
    my ($rba) = $commits[@commits / 2] =~ /"TAG_RBA","size":\d+,"value":"([^"]+)"/;
    ok(defined $rba, "the middle commit is at $rba");
    ($rc, my $out, $err) = mine($one, '--plog', "$case/c_%s.plog", '--cut-rba', "1:$rba");
    is($rc, 0, 'mined with the cut') or diag($err);
    my @plogs = $out =~ /^PLOG (\S+): \d+ bytes$/mg;
    is(scalar @plogs, 2, 'two PLOGs');
    my ($rc3, $first) = run_program($dump, '--json', $plogs[0]);
    my @entries = grep { /"TAG_RBA"/ } split /\n/, $first;
    like($entries[-1], qr/"value":"\Q$rba\E"/, 'the first PLOG ends with the entry at the cut');
    same_changes(changes_of(@plogs), changes_of("$case/r_1.plog"), 'together they give the uncut changes');
};

subtest 'what a restart refuses, with the reason' => sub {
    my $case = "$one->{dir}/refused";
    mkdir $case or die $!;
    my $state = "$case/state";
    my ($rc, $out, $err) = mine($one, '--plog', "$case/p_%s.plog", '--state', $state, '--stop-scn',
                                $one->{expected}{changes}[-1]{commit_scn} - 5);
    is($rc, 0, 'a first run') or diag($err);
    my @cases = (
        ['another mine id', ['--mine-id', 'other'], qr/written by mine tessmark, not other/],
        ['the log to go on with is not given', [], qr/goes on with sequence \d+, which is not among the logs given/,
         [$one->{logs}[-1]]],
        ['a stop SCN that is not an SCN', ['--stop-scn', '-1'], qr/--stop-scn expects an SCN/],
        ['a stop SCN beyond 64 bits', ['--stop-scn', '18446744073709551616'], qr/--stop-scn expects an SCN/],
        ['several PLOGs without %s', ['--plog-transactions', 5, '--plog', "$case/x.plog"], qr/needs %s/],
    );
    for my $c (@cases) {
        my ($name, $options, $want, $logs) = @$c;
        my ($rc, undef, $err) = run_tessmark('mine', '--dict-db', "$one->{dir}/mirror.db", '--plog',
                                             "$case/p_%s.plog", '--state', $state, @$options, @{ $logs // $one->{logs} });
        isnt($rc, 0, "$name: refused");
        like($err, $want, "$name: the reason");
    }
    open my $fh, '>', $state or die $!;
    print {$fh} "tessmark mine state 2\nmine_id tessmark\nnext_plog_seq two\n";
    close $fh;
    ($rc, undef, $err) = mine($one, '--plog', "$case/p_%s.plog", '--state', $state);
    like($err, qr/\Q$state\E: not a restart state of tessmark mine \(line 'next_plog_seq two'\)/, 'a damaged state file');
};

done_testing;
