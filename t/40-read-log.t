# The host's reading loop (Orvane::Tessmark::RedoReader) and `tessmark read-log` on real archived
# logs of a 23ai database, read in place, and on damaged copies of them.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }

my $build = $ENV{TSM_BUILD_DIR} // 'build';
use lib 't/lib';
use TsmTest qw(copy_file fix_block_checksum run_program run_tessmark scratch_dir);

use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::RedoReader;

my $REAL = '../shared/realdata/oracle-free-23';
my %LOG = (15 => "$REAL/arch1_15_1224959854.dbf", 16 => "$REAL/arch1_16_1224959854.dbf");
plan skip_all => 'real redo logs not present' unless -r $LOG{15} && -r $LOG{16};

my $dir = scratch_dir();
my $parser = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);

sub new_reader { Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser) }

# Reads a log with a fresh reader unless one is given; returns the summary and the info of each
# unit delivered.
sub read_units {
    my (%args) = @_;
    my @units;
    my $summary = Orvane::Tessmark::RedoReader::read_log(
        reader        => new_reader(),
        poll_interval => 0,
        on_unit       => sub { push @units, { %{ $_[1] } } },
        %args,
    );
    return ($summary, \@units);
}

# A reader whose log was closed refuses to read: the loop closed the log however it ended.
sub log_closed {
    my ($reader) = @_;
    return !eval { Orvane::Tessmark::MineEngine::file_read($reader); 1 } && ref $@ && $@->number == -6124;
}

sub copy_log { copy_file(@_) }

# Counted by the engine's own record walk (tessmark-redo-dump) and checked there against the
# block layout; 1140 of the records of sequence 15 have an SCN below 2267707.
my @REAL_LOGS = (
    { seq => 15, records => 1154, bytes => 598 * 512 },
    { seq => 16, records => 7,    bytes => 10 * 512 },
);

subtest 'archived logs are read from the file header to the end of the log' => sub {
    for my $case (@REAL_LOGS) {
        my ($s, $units) = read_units(file => $LOG{ $case->{seq} }, sequence => $case->{seq});
        my $name = "sequence $case->{seq}";
        is($s->{end_status}, -2, "$name: end of log reached");
        is($s->{end}, 'end of log', "$name: end text");
        is($s->{records}, $case->{records}, "$name: every record delivered once");
        is($s->{units}, $case->{records} + 2, "$name: plus the two header units");
        is(scalar @$units, $s->{units}, "$name: each unit went to on_unit");
        is($s->{bytes}, $case->{bytes}, "$name: the whole file read");
        is_deeply([map { $_->{kind} } @$units[0 .. 2]], [qw(file_header redo_header record)], "$name: unit kinds");
        is(scalar(grep { $_->{status} != 0 || !$_->{is_parse} || !$_->{is_output} } @$units), 0,
           "$name: all delivered, parsed and output without SCN limits");
        is($s->{waits}, 0, "$name: no waiting");
        ok(!defined $s->{stopped_at}, "$name: no invalid block");
    }
};

subtest 'small chunks deliver the same records as large ones' => sub {
    # The SCN limits make each record's flags depend on its SCN, so that the flag sequence shows
    # a lost, repeated or reordered record.
    my $fingerprint = sub {
        my (%args) = @_;
        my $reader = new_reader();
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_last_scn($reader, '2267000');
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($reader, '2267707', 1);
        my ($s, $units) = read_units(reader => $reader, file => $LOG{15}, sequence => 15, %args);
        return ($s, join ' ', map { "$_->{is_parse}$_->{is_output}" } @$units[2 .. $#$units]);
    };
    my ($big, $expected) = $fingerprint->(chunk_size => 2 * 1048576);
    is($big->{reads}, 1, 'one chunk holds the whole log');
    my @flags = split ' ', $expected;
    is(scalar(grep { /^1/ } @flags), 769, 'parsed: the records from SCN 2267000 on');
    is(scalar(grep { /1$/ } @flags), 14, 'output: the records from SCN 2267707 on');
    for my $size ([8192], [65536, 512], [1048576]) {
        my ($chunk, $io) = @$size;
        my ($s, $got) = $fingerprint->(chunk_size => $chunk, defined $io ? (io_size => $io) : ());
        is($s->{end_status}, -2, "chunk $chunk: end of log");
        is($got, $expected, "chunk $chunk: the same records in the same order");
        cmp_ok($s->{reads}, '>', int($big->{bytes} / $chunk), "chunk $chunk: read in several chunks") if $chunk < $big->{bytes};
    }
};

subtest 'a log of another sequence' => sub {
    # The file holds sequence 16: 15 sees a later sequence (reused), 17 an older one (not yet written).
    my ($s, $units) = read_units(file => $LOG{16}, sequence => 15);
    is($s->{end_status}, -4, 'expecting 15: log reused');
    is($s->{end}, 'log reused', 'end text');
    is($s->{units}, 1, 'only the file header delivered');
    is($s->{stopped_at}, 512, 'block 1 is the first invalid block');
    is($s->{waits}, 0, 'no waiting for a reused log');

    for my $case ([0, 0], [2, 2]) {
        my ($max_waits, $expected) = @$case;
        my @waits;
        ($s) = read_units(file => $LOG{16}, sequence => 17, max_waits => $max_waits,
                          on_wait => sub { push @waits, $_[0]; 1 });
        is($s->{end_status}, -3, "expecting 17, max_waits $max_waits: not valid yet");
        is($s->{waits}, $expected, "waited $expected times");
        is(scalar @waits, $expected, 'on_wait called before each wait');
        is($s->{stopped_at}, 512, 'stopped at block 1');
        is_deeply([map { [$_->{status}, $_->{offset}] } @waits], [([-3, 512]) x $expected], 'each wait names block 1')
            if $expected;
    }

    # Following an online log waits without limit: only the host decides to give up.
    my $calls = 0;
    ($s) = read_units(file => $LOG{16}, sequence => 17, follow => 1, on_wait => sub { ++$calls < 5 });
    is($s->{end_status}, -3, 'followed log: stops when on_wait says so');
    is($s->{waits}, 4, 'after four waits');
};

subtest 'damaged logs stop with a clear error; the reader stays usable' => sub {
    my $no_count = copy_log($LOG{16}, 'no-count.dbf', sub { substr(${ $_[0] }, 24, 4) = "\0" x 4; fix_block_checksum($_[0], 0, 512) });
    my $truncated = copy_log($LOG{16}, 'truncated.dbf', sub { substr(${ $_[0] }, 7 * 512) = '' });
    my $bad_sum = copy_log($LOG{16}, 'bad-checksum.dbf', sub { substr(${ $_[0] }, 5 * 512 + 100, 1) ^= "\x01" });
    my @cases = (
        # A block count of 0 turns off the end-of-log test: the end of the file yields nothing.
        [$no_count,  {},                 qr/^redo reader: no progress: reading 512 bytes at offset 4608 /, undef, 1],
        # A file shorter than its header says is refused before anything of it is delivered.
        [$truncated, {},                 qr/is 3584 bytes but its file header says 10 blocks .*truncated file/, -7016, 0],
        # A block that fails its checksum is read once more before it counts as corrupt.
        [$bad_sum,   {max_waits => 1},   qr/Redo block checksum failed at offset 2560/,                    -7008, 1],
    );
    my $reader = new_reader();
    for my $case (@cases) {
        my ($file, $options, $message, $number, $delivers) = @$case;
        my $records = 0;
        my $ok = eval {
            Orvane::Tessmark::RedoReader::read_log(reader => $reader, file => $file, sequence => 16, poll_interval => 0,
                                                   on_unit => sub { $records++ if $_[1]{kind} eq 'record' }, %$options);
            1;
        };
        my $e = $@;
        ok(!$ok, "$file: fails");
        isa_ok($e, 'Orvane::Tessmark::Error', "$file: error");
        like("$e", $message, "$file: says what is wrong");
        is($e->number, $number, "$file: error number") if ref $e;
        if ($delivers) {
            cmp_ok($records, '>', 0, "$file: the records before the damage were delivered");
        } else {
            is($records, 0, "$file: nothing was delivered");
        }
        ok(log_closed($reader), "$file: the log was closed");
        my ($s) = read_units(reader => $reader, file => $LOG{16}, sequence => 16);
        is($s->{records}, 7, "$file: the reader reads the intact log afterwards");
    }

    my ($s) = read_units(file => $bad_sum, sequence => 16, max_waits => 0);
    is($s->{end_status}, -3, 'without a second look a bad checksum is "not valid yet"');
    is($s->{stopped_at}, 5 * 512, 'at the damaged block');
};

subtest 'a failing on_unit callback ends the reading with its own error' => sub {
    my $reader = new_reader();
    my $seen = 0;
    my $ok = eval {
        Orvane::Tessmark::RedoReader::read_log(reader => $reader, file => $LOG{15}, sequence => 15,
                                               on_unit => sub { die "enough\n" if ++$seen == 5 });
        1;
    };
    ok(!$ok, 'read_log dies');
    is($@, "enough\n", 'with the callback error unchanged');
    ok(log_closed($reader), 'the log was closed');
    my ($s) = read_units(reader => $reader, file => $LOG{16}, sequence => 16);
    is($s->{end_status}, -2, 'the reader reads the next log');
};

subtest 'progress is reported as the log is read' => sub {
    my @seen;
    my ($s) = read_units(file => $LOG{15}, sequence => 15, chunk_size => 8192, progress_mb => 0.1,
                         on_progress => sub { push @seen, $_[0] });
    is(scalar @seen, 2, 'twice in 0.29 MiB at every 0.1 MiB');
    cmp_ok($seen[0]{bytes}, '>=', 0.1 * 1048576, 'first after 0.1 MiB');
    cmp_ok($seen[1]{records}, '>', $seen[0]{records}, 'records counted so far');
    cmp_ok($seen[1]{records}, '<', $s->{records}, 'before the end');
};

# ---- tessmark read-log --------------------------------------------------------------------------

sub tessmark { run_tessmark(@_) }

subtest 'tessmark read-log' => sub {
    my ($code, $out, $err) = tessmark('read-log', '--sequence', 15, $LOG{15}, $LOG{16});
    is($code, 0, 'consecutive logs: exit 0') or diag($err);
    is($out, "$LOG{15}: 1154 records, 306176 bytes, end of log\n$LOG{16}: 7 records, 5120 bytes, end of log\n",
       'one line per log, the second read as sequence 16');

    ($code, $out, $err) = tessmark('--debug-level', '0', 'read-log', '--sequence', 15, '--chunk-size', 8192, $LOG{15});
    is($code, 0, 'small chunks: exit 0') or diag($err);
    like($out, qr/: 1154 records, 306176 bytes, end of log$/, 'small chunks: the same records');

    my $reused = $LOG{16};
    ($code, $out, $err) = tessmark('read-log', '--sequence', 15, $reused);
    is($code, 1, 'reused log: exit 1');
    like($out, qr/^\Q$reused\E: 0 records, 512 bytes, log reused: the block at offset 512 holds a later sequence than 15; the log is sequence 16 of redo thread 1, not sequence 15 as given$/m,
         'reused log: says so');

    ($code, $out, $err) = tessmark('read-log', '--sequence', 17, '--max-waits', 0, $LOG{16});
    is($code, 1, 'older sequence: exit 1');
    like($out, qr/, not valid yet: the block at offset 512 holds an older sequence than 17 .*; the log is sequence 16 of redo thread 1, not sequence 17 as given$/m,
         'older sequence: says so');

    ($code, $out, $err) = tessmark('read-log', '--sequence', 1, "$dir/no-such.dbf");
    is($code, 1, 'missing file: exit 1');
    like($err, qr/^tessmark read-log: \Q$dir\E\/no-such\.dbf: fatal -2804: Cannot open redolog/m, 'missing file: the engine report');

    for my $case ([[$LOG{15}], qr/--sequence N is required/], [['--sequence', 15], qr/no FILE given/],
                  [['--sequence', 'x', $LOG{15}], qr/--sequence expects a whole number/],
                  [['--sequence', 15, '--chunk-size', 100, $LOG{15}], qr/--chunk-size must be from 512 /],
                  [['--sequence', 15, '--bogus', $LOG{15}], qr/unknown option: bogus/i]) {
        my ($args, $reason) = @$case;
        ($code, $out, $err) = tessmark('read-log', @$args);
        is($code, 64, "'@$args': exit 64");
        like($err, $reason, "'@$args': says why");
    }

    ($code, $out) = tessmark('--help');
    like($out, qr/^  read-log\s/m, 'listed in the help');
    like($out, qr/^read-log --sequence N /m, 'its arguments explained');
};

done_testing;
