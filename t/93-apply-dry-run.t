# `tessmark apply --dry-run`: PLOGs mined from the fixture writer's scenarios (one and two redo
# threads, rollbacks, rollbacks to savepoints, a workload cut into several PLOGs and given out of
# order) must show exactly the committed changes the scenario expects, in commit order, each LCR
# as `tessmark-plog-dump --lcr` shows it, and nothing of rolled-back work. A PLOG still being
# written, followed, shows the same; a run resumed from the restart state of an earlier one shows
# exactly what the earlier one did not. Inputs the run must refuse are refused, naming the file.
use strict;
use warnings;
use Test::More;
use JSON::PP ();
use List::Util qw(shuffle sum);
use POSIX ();
use Time::HiRes ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark read_plog grow_file);
use TsmChanges qw(compare_changes);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $dir = scratch_dir();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

# A scenario or workload written, its dictionary imported and mined: { dir, plogs (in sequence
# order), expected }. `mine` options are added to the mine run (with %s in the PLOG name).
my $n = 0;
sub mined {
    my (%c) = @_;
    my $case = "$dir/case" . ++$n;
    mkdir $_ or die "$_: $!" for $case, "$case/logs";
    my ($rc, undef, $err) = run_program($writer, @{ $c{writer} }, '--out', "$case/logs/arch_%t_%s.log",
                                        '--expected', "$case/expected.json", '--dictionary-json', "$case/dict.json");
    die "scenario not written: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$case/mirror.db", "$case/dict.json");
    die "dictionary not imported: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$case/p_%s.plog", '--plog-transactions', 1_000_000,
                                      '--dict-db', "$case/mirror.db", '--cache-dict', 1, @{ $c{mine} // [] },
                                      sort glob "$case/logs/*");
    die "not mined: $err" if $rc;
    my @plogs = sort { ($a =~ /p_(\d+)/)[0] <=> ($b =~ /p_(\d+)/)[0] } glob "$case/p_*.plog";
    return { dir => $case, plogs => \@plogs, expected => JSON::PP->new->decode(slurp("$case/expected.json")) };
}

# Runs the dry run; returns (exit code, the transactions' text, the "apply:" lines, stderr).
sub dry_run {
    my ($case, @args) = @_;
    my ($rc, $out, $err) = run_tessmark('apply', '--dry-run', '--db', "$case->{dir}/mirror.db", @args);
    my $summary = join '', $out =~ /^(apply: .*\n)/mg;
    $out =~ s/^apply: .*\n//mg;
    return ($rc, $out, $summary, $err);
}

# The dry run's text as changes. Each LCR block must be the dump's own block of that entry (found
# by its first line, which names offset, xid, SCN and LCR id, in any of the PLOGs); its JSON gives
# the values as the scenario states them; the commit line that ends a transaction gives its
# changes their commit SCN.
sub changes_of_text {
    my ($plogs, $text) = @_;
    my (%entry, %block);
    for my $plog (@$plogs) {
        my ($rc, $json, $err) = run_program($dump, '--lcr', '--json', $plog);
        die "dump: $err" if $rc;
        my %by_offset = map { ($_->{offset} => $_) } grep { defined $_->{offset} } map { JSON::PP->new->decode($_) } split /\n/, $json;
        ($rc, my $lines, $err) = run_program($dump, '--lcr', $plog);
        die "dump: $err" if $rc;
        for my $b (split /(?=^\@)/m, $lines) {
            my ($first, $offset) = $b =~ /\A((\@\d+) [^\n]*)/ or next;
            $offset =~ s/^\@//;
            $block{$first} = $b;
            $entry{$first} = $by_offset{$offset};
        }
    }
    my (@changes, @open, @problems);
    my %OP = (insert => 1, update => 1, delete => 1);
    for my $b (split /(?=^\@)/m, $text) {
        my ($first) = $b =~ /\A(\@\d+ [^\n]*)/ or do { push @problems, "not an LCR block: $b"; next };
        push @problems, "block differs from the dump's:\n$b\n" . ($block{$first} // "(none)\n") if ($block{$first} // '') ne $b;
        my $e = $entry{$first} or next;
        if ($e->{operation} eq 'commit') {
            $_->{commit_scn} = $e->{scn} for @open;
            push @changes, splice @open;
            next;
        }
        push @problems, "$e->{operation} at $first is not a row change" unless $OP{ $e->{operation} };
        my %c = (xid => $e->{xid}, operation => $e->{operation}, obj_id => $e->{obj_id}, owner => $e->{owner},
                 table => $e->{table}, old => [], new => [], key => []);
        push @{ $c{ $_->{image} } }, [$_->{id}, $_->{value}] for @{ $e->{columns} };
        push @open, \%c;
    }
    push @problems, scalar(@open) . ' changes without their commit' if @open;
    return (\@changes, \@problems);
}

sub shows_expected {
    my ($case, $text, $name) = @_;
    my ($changes, $problems) = changes_of_text($case->{plogs}, $text);
    is_deeply($problems, [], "$name: every transaction shown as the dump shows its LCRs");
    my @diff = compare_changes($changes, $case->{expected}{changes} // []);
    is_deeply(\@diff, [], "$name: the committed changes in commit order, nothing rolled back")
        or diag(join "\n", @diff[0 .. ($#diff < 9 ? $#diff : 9)]);
}

my %case;
my @scenarios = (
    ['rows, one redo thread', { writer => ['--scenario', 'rows', '--sequence', 11] }],
    ['rows, two redo threads', { writer => ['--scenario', 'rows', '--threads', 2, '--sequence', 11] }],
    ['transactions: starts, audit, rollbacks', { writer => ['--scenario', 'transactions', '--sequence', 11] }],
    ['workload with rollbacks and rollbacks to savepoints, in several PLOGs',
     { writer => ['--workload', 'rows', '--size-mb', 1, '--rollbacks', '--long-changes', 40],
       mine => ['--plog-transactions', 25] }],
    # Rollbacks to savepoints of two threads at once: each is numbered on its transaction's thread.
    ['workload of two threads with rollbacks to savepoints',
     { writer => ['--workload', 'rows', '--size-mb', 1, '--threads', 2, '--rollbacks', '--long-changes', 40],
       mine => ['--plog-transactions', 25] }],
);
for my $s (@scenarios) {
    my ($name, $c) = @$s;
    local $TODO = delete $c->{todo};
    subtest $name => sub {
        my $case = $case{$name} = mined(%$c);
        my @given = shuffle @{ $case->{plogs} };
        my ($rc, $text, $summary, $err) = dry_run($case, @given);
        is($rc, 0, 'exit 0') or diag($err);
        shows_expected($case, $text, $name);
        $case->{text} = $text;
        my $plogs = @{ $case->{plogs} };
        my $entries = sum map { scalar @{ read_plog($_)->{entries} } } @{ $case->{plogs} };
        like($summary, qr/^apply: $plogs PLOGs? \(sequences? 1(?:-$plogs)?\), $entries LCRs read in /m,
             "the summary counts the $plogs PLOGs and their $entries entries");
        my ($shown) = $summary =~ /coordinated: (\d+) shown/;
        my %xids = map { ($_->{xid} => 1) } @{ $case->{expected}{changes} // [] };
        is($shown, scalar keys %xids, 'one transaction shown per transaction that committed changes');
    };
}
my $workload = $case{ $scenarios[-2][0] };
cmp_ok(scalar @{ $workload->{plogs} }, '>=', 3, 'the workload was mined into several PLOGs');

subtest 'a PLOG still being written, followed, shows the same' => sub {
    my $case = $case{'rows, two redo threads'};
    my $bytes = slurp($case->{plogs}[0]);
    my $growing = "$case->{dir}/growing_1.plog";
    # The mine's pace, roughly: pieces of any size, cut anywhere, a little apart.
    my $pid = grow_file($growing, $bytes, 300, 0.01);
    my ($rc, $text, $summary, $err) = dry_run($case, '--follow', '--poll-interval', 0.02, $growing);
    waitpid $pid, 0;
    is($rc, 0, 'exit 0') or diag($err);
    is($text, $case->{text}, 'the same transactions as from the finished file');

    # Not followed, the same file cut off is an error naming it.
    open my $fh, '>:raw', "$case->{dir}/cut_1.plog" or die $!;
    print {$fh} substr($bytes, 0, int(length($bytes) / 2));
    close $fh;
    ($rc, $text, $summary, $err) = dry_run($case, "$case->{dir}/cut_1.plog");
    is($rc, 1, 'a cut-off PLOG without --follow: exit 1');
    like($err, qr/cut_1\.plog: no whole entry at offset \d+ and no footer before it/, 'says where');
};

subtest 'a run resumed from the restart state shows exactly what the first did not' => sub {
    my $case = $workload;
    my @plogs = @{ $case->{plogs} };
    my $state = "$case->{dir}/apply.state";
    my $half = int(@plogs / 2);
    my ($rc, $first, $summary1, $err) = dry_run($case, '--state', $state, @plogs[0 .. $half - 1]);
    is($rc, 0, "first run, PLOGs 1-$half") or diag($err);
    my ($open) = $summary1 =~ /(\d+) still open/;
    ok($open > 0, "transactions left open at the end of PLOG $half ($open)");
    my ($next) = slurp($state) =~ /^next_plog_seq (\d+)$/m;
    ok($next <= $half, "the next run starts at the PLOG of the oldest open transaction ($next)");

    ($rc, my $second, my $summary2, $err) = dry_run($case, '--state', $state, @plogs);
    is($rc, 0, 'second run, all PLOGs given') or diag($err);
    like($summary2, qr/\(sequences? $next\b/, "it reads from PLOG $next on");
    like($summary2, qr/ [1-9]\d* shown by an earlier run/, 'transactions the first run showed are read again, not shown')
        if $next < $half;
    is($first . $second, $case->{text}, 'both runs together show what one run shows, nothing twice');

    ($rc, my $third, my $summary3, $err) = dry_run($case, '--state', $state, @plogs);
    is($rc, 0, 'a third run with nothing new') or diag($err);
    is($third, '', 'shows nothing');

    # The PLOG the state goes on with must be given.
    unlink $state;
    dry_run($case, '--state', $state, @plogs[0 .. $half - 1]);
    ($next) = slurp($state) =~ /^next_plog_seq (\d+)$/m;
    ($rc, undef, undef, $err) = dry_run($case, '--state', $state, @plogs[$next .. $#plogs]);
    is($rc, 1, 'the PLOG to go on with not given: exit 1');
    like($err, qr/goes on with PLOG sequence $next, which is not among the PLOGs given/, 'says which');
};

subtest 'refused inputs' => sub {
    my $case = $workload;
    my @p = @{ $case->{plogs} };
    my $single = $case{'rows, one redo thread'};
    open my $fh, '>', "$case->{dir}/text.plog" or die $!;
    print {$fh} "not a PLOG at all\n";
    close $fh;
    for my $t (
        ['a sequence missing', [@p[0, 2]], qr/PLOG sequence 2 is missing \(between \S+p_1\.plog and \S+p_3\.plog\)/],
        ['a PLOG given twice', [@p[0, 0]], qr/p_1\.plog: given twice/],
        ['two PLOGs of one sequence', [$p[0], $single->{plogs}[0]], qr/are both PLOG sequence 1/],
        ['not a PLOG', ["$case->{dir}/text.plog"], qr/text\.plog: not a PLOG file/],
        ['another mine id', ['--mine-id', 'elsewhere', $p[0]], qr/PLOG failed plog sequence # \/ mine id checks/],
        ['no PLOG', [], qr/apply: no PLOG given/],
    ) {
        my ($name, $args, $want) = @$t;
        my ($rc, $text, $summary, $err) = dry_run($case, @$args);
        isnt($rc, 0, "$name: refused");
        like($err, $want, "$name: says why");
        is($text, '', "$name: shows nothing");
    }
};

subtest 'a run without a target gives the engine no connection' => sub {
    require Orvane::Tessmark::Apply;
    my $ok = eval { Orvane::Tessmark::ApplyEngine::get_new_apply_db_connection(); 1 };
    my $err = $@;
    ok(!$ok && ref $err && $err->number == -6199, 'asked for one, it is a fatal report, not an empty handle');
    Orvane::Tessmark::Apply::set_connector(sub { 'a handle' });
    is(Orvane::Tessmark::ApplyEngine::get_new_apply_db_connection(), 'a handle', 'with a connector, its handle');
    Orvane::Tessmark::Apply::set_connector(undef);
};

subtest 'tessmark help apply' => sub {
    my ($rc, $out) = run_tessmark('help', 'apply');
    is($rc, 0, 'exit 0');
    like($out, qr/apply --dry-run --db MIRROR/, 'the usage line');
    like($out, qr/instantiation\s+SCN 1/, 'says which tables a dry run counts as replicated');
};

done_testing;
