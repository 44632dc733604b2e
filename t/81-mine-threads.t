# Mining the logs of several redo threads into one PLOG: each log's thread and sequence come
# from its redo header, a thread's logs are read in sequence order, and the records of all
# threads reach the parser merged by SCN (the lower thread first on equal SCNs). The parser's
# debug log (level 2) names the SCN, thread and RBA of every record handed to it, which the
# tests hold against the fixture writer's manifests.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark copy_file);
use TsmChanges qw(plog_changes compare_changes);

use Orvane::Tessmark::Command;
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Mine;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::RedoReader;

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
my $dir = scratch_dir();

sub slurp { my ($f) = @_; open my $fh, '<', $f or die "$f: $!"; local $/; <$fh> // '' }

# A generated log of opaque records; returns its path and its records from the manifest:
# [scn, thread, "sequence.block.offset"] (the RBA as the parser's log shows it).
sub generated_log {
    my (%o) = @_;
    my $name = "gen_$o{thread}_$o{sequence}";
    my ($rc, undef, $err) = run_program($writer, '--out', "$dir/$name.log", '--manifest', "$dir/$name.man",
                                        '--thread', $o{thread}, '--sequence', $o{sequence}, '--low-scn', $o{low_scn},
                                        '--records', $o{records}, '--seed', $o{seed} // $o{sequence});
    die "writer: $err" if $rc;
    my @records = map { my ($block, $offset, undef, $scn) = split; [$scn, $o{thread}, sprintf('%x.%x.%x', $o{sequence}, $block, $offset + 16)] }
                  grep { /\S/ } split /\n/, slurp("$dir/$name.man");
    return ("$dir/$name.log", \@records);
}

# What the parser was handed, in order, from its debug log: [scn, thread, RBA].
sub parsed_records {
    my ($trace) = @_;
    my $text = slurp($trace);
    my @records;
    while ($text =~ /setting mine_next_SCN: (\d+) \[Thread:(\d+) RBA: 0x([0-9a-f]+)\.([0-9a-f]+)\.([0-9a-f]+)\]/g) {
        push @records, [$1, $2, sprintf('%x.%x.%x', hex $3, hex $4, hex $5)];
    }
    return \@records;
}

# The records of all threads in the order they must be mined: by SCN, then thread, each thread's
# own order kept.
sub merged {
    my @all = map { @$_ } @_;
    my %pos = map { ($all[$_] => $_) } 0 .. $#all;
    return [sort { $a->[0] <=> $b->[0] || $a->[1] <=> $b->[1] || $pos{$a} <=> $pos{$b} } @all];
}

# ---- Logs and their redo headers ----------------------------------------------------------------

subtest 'the redo header names the thread and sequence of a log' => sub {
    my @cases = (
        ['little-endian, 512-byte blocks', [], { thread => 3, sequence => 12, block_size => 512, big_endian => 0, version => 10 }],
        ['big-endian', ['--big-endian'], { thread => 2, sequence => 70000, block_size => 512, big_endian => 1, version => 10 }],
        ['4 KiB blocks', ['--block-size', 4096, '--file-type', '0x82'], { thread => 1, sequence => 5, block_size => 4096, big_endian => 0, version => 10 }],
        ['version 9', ['--version9'], { thread => 4, sequence => 600, block_size => 512, big_endian => 0, version => 9 }],
    );
    for my $c (@cases) {
        my ($name, $args, $want) = @$c;
        my $file = "$dir/header.log";
        my ($rc, undef, $err) = run_program($writer, '--out', $file, '--records', 5, '--low-scn', 4294967296 + 77,
                                            '--thread', $want->{thread}, '--sequence', $want->{sequence}, @$args);
        is($rc, 0, "$name: written") or diag($err);
        my $h = Orvane::Tessmark::RedoReader::log_header($file);
        is_deeply({ map { $_ => $h->{$_} } keys %$want }, $want, "$name: thread, sequence, layout");
        is($h->{low_scn}, 4294967296 + 77, "$name: the low SCN across the 32-bit boundary");
    }
    my $real = '../shared/realdata/oracle-free-23/arch1_15_1224959854.dbf';
    SKIP: {
        skip 'real redo logs not present', 1 unless -r $real;
        my $h = Orvane::Tessmark::RedoReader::log_header($real);
        # (Its SCN wraps carry the flag bit 0x8000 of the 8-byte SCN form.)
        is_deeply([@$h{qw(thread sequence block_size low_scn next_scn)}], [1, 15, 512, 2266630, 2267717],
                  'a real 23ai archived log: thread 1, sequence 15, its SCN range');
    }
    my $text = TsmTest::write_file('not-a-log.txt', "hello\n" x 100);
    ok(!eval { Orvane::Tessmark::RedoReader::log_header($text); 1 }, 'a text file is refused');
    like($@, qr/^\Q$text\E: not a redo log \(block type 0x65 at offset 1 of the file header\)$/, 'naming the file and why');
};

my ($t1a, $t1a_records) = generated_log(thread => 1, sequence => 5, low_scn => 1000, records => 50);
my ($t1b, $t1b_records) = generated_log(thread => 1, sequence => 6, low_scn => 1045, records => 50);
my ($t2, $t2_records) = generated_log(thread => 2, sequence => 9, low_scn => 1000, records => 80);

subtest 'records of two threads reach the parser merged by SCN' => sub {
    my $trace = "$dir/merge.trace";
    my $plog = "$dir/merge.plog";
    # Given out of order: the headers say which log comes when.
    my ($rc, $out, $err) = run_tessmark('--debug-level', 2, '--log', $trace, 'mine', '--plog', $plog, $t2, $t1b, $t1a);
    is($rc, 0, 'mined') or diag($err);
    my $want = merged([@$t1a_records, @$t1b_records], $t2_records);
    my $got = parsed_records($trace);
    is(scalar @$got, 180, 'every record parsed once');
    is_deeply($got, $want, 'in SCN order, thread 1 first on equal SCNs, each thread in its own order');
    # What the fixture makes the merge do: SCNs that both threads have, and thread 2's records
    # going on while thread 1 reads its second log.
    my ($second) = grep { $want->[$_][2] =~ /^6\./ } 0 .. $#$want;
    ok(scalar(grep { $_->[0] == $want->[0][0] && $_->[1] == 2 } @$want), 'fixture: the first SCN is on both threads');
    ok(scalar(grep { $_->[1] == 2 } @$want[$second .. $#$want]), 'fixture: thread 2 goes on after thread 1 switched logs');
    (my $summary = $out) =~ s/ in [0-9.]+ s, [0-9.]+ MB\/s$/ in S s, R MB\/s/m;
    is($summary, "mined 3 logs: 180 records, 0.2 MB in S s, R MB/s\n"
               . "thread 1: 2 logs (sequences 5-6), 100 records\n"
               . "thread 2: 1 log (sequence 9), 80 records\n"
               . "transactions: 0 committed, 0 rolled back, 0 still open\n"
               . "LCRs written: 0 insert, 0 update, 0 delete, 0 other, 0 DDL\n"
               . "PLOG $plog: ${\ -s $plog} bytes\n", 'the summary: totals, then one line per thread');
    my ($crc, $check) = run_program($dump, '--check', $plog);
    is($crc, 0, 'the PLOG passes every rule of the format') or diag($check);
};

subtest 'which logs are mined together, and what is refused' => sub {
    my ($t1_gap) = generated_log(thread => 1, sequence => 7, low_scn => 1100, records => 5);
    my $copy = copy_file($t1a, 'copy_1_5.log');
    my @refused = (
        ['a missing sequence', [$t1a, $t1_gap], qr/^tessmark mine: redo thread 1: no log of sequence 6 between \Q$t1a\E \(sequence 5\) and \Q$t1_gap\E \(sequence 7, offset 8 of the redo header block 1 at offset 512\)$/m],
        ['a sequence twice', [$t1a, $copy], qr/^tessmark mine: \Q$t1a\E and \Q$copy\E are both sequence 5 of redo thread 1 \(offset 8 of the redo header block 1 at offset 512\)$/m],
        ['a log of another thread than --thread', ['--thread', 1, $t1a, $t2], qr/^tessmark mine: \Q$t2\E: a log of redo thread 2, not 1$/m],
        ['a missing file', ["$dir/none.log"], qr/^tessmark mine: \Q$dir\E\/none\.log: cannot open: /m],
    );
    for my $c (@refused) {
        my ($name, $args, $message) = @$c;
        my ($rc, undef, $err) = run_tessmark('mine', '--plog', "$dir/refused.plog", @$args);
        is($rc, 1, "$name: exit 1");
        like($err, $message, "$name: says why");
    }
    # --sequence keeps the order given and reads no header: one thread, the first log of sequence N.
    is_deeply([Orvane::Tessmark::Mine::plan_threads(logs => [$t1b, $t1a], sequence => 6, thread => 1)],
              [{ thread => 1, logs => [{ file => $t1b, sequence => 6 }, { file => $t1a, sequence => 7 }] }],
              '--sequence: the logs as given');
};

subtest 'a failing thread: the units held for the other thread are freed, the PLOG is marked aborted' => sub {
    # Thread 2's log ends inside a record while thread 1 still has units to give.
    my $truncated = copy_file($t2, 'truncated_2_9.log', sub { substr(${ $_[0] }, 40 * 512) = '' });
    my $plog = "$dir/failed.plog";
    my $ok = eval { Orvane::Tessmark::Mine::mine(plog => $plog, logs => [$t1a, $truncated]); 1 };
    my $error = $@;
    ok(!$ok, 'mining fails');
    like("$error", qr/truncated file/, 'with the reader\'s report');
    my ($crc, undef, $check_err) = run_program($dump, '--check', $plog);
    is($crc, 3, 'the PLOG is closed with the abort marker: refused as aborted');
    like($check_err, qr/Aborted PLOG: the mine run that wrote it failed \(.*truncated file/, 'the marker keeps the reason');
    my ($units) = map { /^\s*-5041\s+\d+\s+(\d+)/m ? $1 : () }
                  join '', Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::MineEngine::mine_dump_memory_accounting_Perl() });
    is($units, 0, 'no redo unit is left allocated');
};

subtest 'progress lines and the summary of a run' => sub {
    local $Orvane::Tessmark::Mine::PROGRESS_SECONDS = 0;
    my $text = '';
    open my $out, '>', \$text or die;
    local $Orvane::Tessmark::Command::OUT = $out;
    my $plog = "$dir/progress.plog";
    is(Orvane::Tessmark::Command::run('mine', '--plog', $plog, $t1a, $t2), 0, 'mined');
    close $out;
    my @progress = $text =~ /^(mine: .*)$/mg;
    # A look at the clock every 64 units: the 134 units of the two logs give two looks.
    is(scalar @progress, 2, 'a progress line at each look at the clock once the interval has passed');
    like($_, qr/^mine: [01] logs done, 0\.[0-9] MB read, [0-9.]+ MB\/s, 0 transactions open$/, 'progress line format')
        for @progress;
    like($text, qr/^mined 2 logs: 130 records/m, 'then the summary');
};

subtest 'tessmark help mine documents the output' => sub {
    my ($rc, $out) = run_tessmark('help', 'mine');
    is($rc, 0, 'exit 0');
    like($out, qr/\Amine: read redo logs and write PLOG files\n\nmine --plog FILE /, 'the command, then its section');
    like($out, qr/^    mine: L logs done, X\.X MB read, Y\.Y MB\/s, T transactions open$/m, 'the progress line');
    like($out, qr/^    LCRs written: I insert, U update, D delete, O other, K DDL$/m, 'the summary lines');
    unlike($out, qr/^(?:read-log|dict-load) /m, 'no other command\'s section');
    ($rc) = run_tessmark('help', 'nosuch');
    is($rc, 64, 'an unknown command: a usage error');
};

# ---- Transaction entries of several threads in one PLOG ------------------------------------------

my %SUBTYPE = (start => 'ESTYPE_TRAN_START', audit => 'ESTYPE_TRAN_AUDIT', commit => 'ESTYPE_TRAN_COMMIT',
               rollback => 'ESTYPE_TRAN_ROLLBACK');

# The transactions scenario on one thread, records of the other thread among its SCNs.
for my $scenario_thread (1, 2) {
    subtest "transactions on thread $scenario_thread, another thread's records among them" => sub {
        my $other = 3 - $scenario_thread;
        my $log = "$dir/tx_$scenario_thread.log";
        my ($rc, undef, $err) = run_program($writer, '--scenario', 'transactions', '--thread', $scenario_thread,
                                            '--sequence', 7, '--out', $log, '--expected', "$dir/tx.json",
                                            '--dictionary-json', "$dir/tx_dict.json");
        is($rc, 0, 'scenario written') or diag($err);
        my $expected = JSON::PP->new->decode(slurp("$dir/tx.json"));
        my ($other_log) = generated_log(thread => $other, sequence => 3, low_scn => 5000, records => 30);

        my $plog = "$dir/tx_$scenario_thread.plog";
        my $trace = "$dir/tx_$scenario_thread.trace";
        my $out;
        ($rc, $out, $err) = run_tessmark('--debug-level', 2, '--log', $trace, 'mine', '--plog', $plog, $log, $other_log);
        is($rc, 0, 'mined') or diag($err);
        my @parsed = @{ parsed_records($trace) };
        is(scalar @parsed, 40, 'the records of both threads parsed');
        is(scalar(grep { $parsed[$_][0] < $parsed[$_ - 1][0] } 1 .. $#parsed), 0, 'never a lower SCN after a higher one');
        my @threads_seen = map { $_->[1] } @parsed;
        my $switches = grep { $threads_seen[$_] != $threads_seen[$_ - 1] } 1 .. $#threads_seen;
        cmp_ok($switches, '>=', 4, 'the threads alternate');

        my $r = plog_changes($dump, $plog);
        my @entries = map { JSON::PP->new->decode($_) } split /\n/, (run_program($dump, '--json', $plog))[1];
        my @tx = grep { $_->{type} == 1 } @entries;
        my %tag = map { my $e = $_; ($e => { map { ($_->{name} => $_->{value}) } @{ $e->{tags} } }) } @tx;
        is_deeply([map { [$_->{subtype_name}, $tag{$_}{TAG_XID}, $tag{$_}{TAG_SCN}] } @tx],
                  [map { [$SUBTYPE{ $_->{subtype} }, $_->{xid}, $_->{scn}] } @{ $expected->{entries} }],
                  'transaction entries: the scenario\'s, in SCN order');
        my $base = $scenario_thread * 10_000_000;
        is_deeply([grep { $_ < $base || $_ >= $base + 10_000_000 } map { $tag{$_}{TAG_LCR_SEQUENCE_ID} // () } @tx], [],
                  "LCR ids in the range of thread $scenario_thread");
        is_deeply([map { [$_->{end}, $_->{xid}, $_->{scn}] } @{ $r->{ends} }],
                  [map { [$_->{subtype}, $_->{xid}, $_->{scn}] } grep { $_->{subtype} =~ /^(?:commit|rollback)$/ } @{ $expected->{entries} }],
                  'the transaction ends as the changes reader sees them');
        is_deeply([@{ $r->{committed} }, @{ $r->{rolled_back} }, @{ $r->{problems} }], [], 'no row changes in this scenario');
        like($out, qr/^transactions: 4 committed, 1 rolled back, 0 still open, end of initial load seen$/m,
             'summary: the transaction ends');
    };
}

subtest 'the engine counts the entries it writes' => sub {
    my $before = Orvane::Tessmark::Mine::engine_statistics();
    my $log = "$dir/tx_1.log";
    my $r = Orvane::Tessmark::Mine::mine(plog => "$dir/counted.plog", logs => [$log]);
    my @entries = map { JSON::PP->new->decode($_) } split /\n/, (run_program($dump, '--json', "$dir/counted.plog"))[1];
    my %in_file;
    $in_file{ $_->{subtype_name} }++ for @entries;
    is_deeply($r->{written},
              { inserts => 0, updates => 0, deletes => 0, other_rows => 0, ddls => 0,
                starts => $in_file{ESTYPE_TRAN_START}, commits => $in_file{ESTYPE_TRAN_COMMIT},
                rollbacks => $in_file{ESTYPE_TRAN_ROLLBACK}, savepoint_rollbacks => 0, audits => $in_file{ESTYPE_TRAN_AUDIT},
                # the header entry goes to the file ahead of the writer's queue and is not counted
                entries => @entries - 1 },
              'the counts of this run equal what the PLOG holds');
    is(Orvane::Tessmark::Mine::engine_statistics()->{entries} - $before->{entries}, @entries - 1, 'and they add up over runs');
    is($r->{open_transactions}, 0, 'no transaction left open');
};

# ---- Row changes of two threads (the fixture writer's "rows" scenario) ---------------------------

subtest 'row changes of two threads' => sub {
    my (undef, $help) = run_program($writer, '--help');
    plan skip_all => 'the fixture writer has no "rows" scenario for two threads yet'
        unless $help =~ /\brows\b/ && $help =~ /--threads\b/;
    plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };
    my $rows_dir = "$dir/rows";
    mkdir $rows_dir or die "$rows_dir: $!";
    my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--threads', 2, '--out', "$rows_dir/rows.log",
                                        '--expected', "$dir/rows.json", '--dictionary-json', "$dir/rows_dict.json");
    is($rc, 0, 'scenario written') or diag($err);
    my @logs = sort glob "$rows_dir/*";
    is(scalar @logs, 2, 'one log per thread');
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/rows.db", "$dir/rows_dict.json");
    is($rc, 0, 'dictionary imported') or diag($err);
    my $plog = "$dir/rows.plog";
    my $out;
    ($rc, $out, $err) = run_tessmark('mine', '--plog', $plog, '--dict-db', "$dir/rows.db", @logs);
    is($rc, 0, 'mined') or diag($err);

    my $scenario = JSON::PP->new->decode(slurp("$dir/rows.json"));
    my $expected = $scenario->{changes};
    my %rolled_back = map { ($_ => 1) } @{ $scenario->{rolled_back_xids} || [] };
    my $r = plog_changes($dump, $plog);
    is_deeply($r->{problems}, [], 'every entry read as the format says');
    is_deeply([sort map { $_->{xid} } grep { $_->{end} eq 'rollback' } @{ $r->{ends} }], [sort keys %rolled_back],
              'the rolled-back transactions end with their rollback');
    is_deeply([grep { !$rolled_back{ $_->{xid} } } @{ $r->{rolled_back} }], [],
              'written changes of rolled-back transactions are theirs only');
    is_deeply($r->{unfinished}, [], 'every change reaches the end of its transaction');
    my @scns = map { $_->{commit_scn} } @{ $r->{committed} };
    is(scalar(grep { $scns[$_] < $scns[$_ - 1] } 1 .. $#scns), 0, 'committed in commit SCN order');
    # The engine counts every row entry it writes: those of rolled-back transactions and those a
    # rollback to a savepoint cancels too.
    my %ops;
    $ops{ $_->{operation} }++ for map { @{ $r->{$_} } } qw(committed rolled_back cancelled unfinished);
    my $counts = sprintf 'LCRs written: %d insert, %d update, %d delete, ', map { $ops{$_} // 0 } qw(insert update delete);
    like($out, qr/^\Q$counts\E/m, 'the summary counts the row entries in the PLOG by operation');
    my @diff = compare_changes($r->{committed}, $expected);
    is_deeply(\@diff, [], 'the committed changes, as the scenario made them') or diag(join "\n", @diff);
};

done_testing;
