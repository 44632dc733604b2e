# tessmark-redo-dump on the real archived logs of a 23ai database and on damaged copies.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

use lib 't/lib';
use TsmTest qw(copy_file fix_block_checksum run_program run_tessmark scratch_dir);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $tool = "$build/bin/tessmark-redo-dump";
my $REAL = '../shared/realdata/oracle-free-23';
my %LOG = (15 => "$REAL/arch1_15_1224959854.dbf", 16 => "$REAL/arch1_16_1224959854.dbf");
plan skip_all => "$tool not built" unless -x $tool;
plan skip_all => 'real redo logs not present' unless -r $LOG{15} && -r $LOG{16};

my $dir = scratch_dir();

sub dump_log { run_program($tool, @_) }

sub copy_log { copy_file(@_) }

subtest 'headers and records of sequence 15' => sub {
    my ($code, $out, $err) = dump_log($LOG{15});
    is($code, 0, 'exit 0') or diag($err);
    is($err, '', 'nothing on standard error');
    my %line = map { /^  ([A-Za-z ]+): (.*)$/ ? ($1 => $2) : () } split /\n/, $out;
    is($line{'block size'}, 512, 'block size');
    is($line{'block count'}, 597, 'block count (blocks after block 0)');
    is($line{'byte order'}, 'little-endian', 'byte order');
    like($line{'file type'}, qr/^0x22\b/, 'file type');
    is($line{'compatibility version'}, '0x17060000', 'compatibility version');
    is($line{'db name'}, 'FREE', 'db name, cut at its padding');
    is($line{thread}, 1, 'thread');
    is($line{sequence}, 15, 'sequence, taken from block 1 without --sequence');
    like($line{'low SCN'}, qr/^0x0000\.00229606 \(2266630\) \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d$/, 'low SCN with its time');
    like($line{'next SCN'}, qr/^0x0000\.00229a45 \(2267717\) /, 'next SCN');
    is($line{nab}, 598, 'nab');
    is($line{description}, 'T 0001, S 0000000015, SCN 0x0000000000229606-0x0000000000229a45', 'description');

    my @records = $out =~ /^  RBA (.*)$/mg;
    is(scalar @records, 1154, 'one line per record');
    like($out, qr/^end of log: 1154 records$/m, 'the end line counts them');
    like($out, qr/^  RBA 0x00000f\.00000244\.0168 len 512 VLD 0x01 SCN 0x0000\.00229a3b \(2267707\) sub 1$/m,
         'the committed insert: block 580, offset 360, 512 bytes, SCN 2267707');
    like($records[0], qr/^0x00000f\.00000002\.0010 len \d+ VLD 0x05 SCN 0x0000\.00229606 \(2266630\) sub 1 time /,
         'the first record starts block 2 at the low SCN, with its time');

    my ($code2, $same) = dump_log('--sequence', 15, '--chunk-size', 8192, $LOG{15});
    is($code2, 0, '--sequence 15 --chunk-size 8192: exit 0');
    is($same, $out, 'the same dump from small chunks');
};

subtest 'JSON lines' => sub {
    my ($code, $out, $err) = dump_log('--json', $LOG{15});
    is($code, 0, 'exit 0') or diag($err);
    my @objects = map { JSON::PP::decode_json($_) } split /\n/, $out;
    my ($fh, $rh, @records) = @objects;
    my $end = pop @records;
    is($fh->{type}, 'file_header', 'file header first');
    is_deeply([@$fh{qw(block_size block_count byte_order)}], [512, 597, 'little-endian'], 'file header fields');
    is($rh->{type}, 'redo_header', 'redo header second');
    is_deeply([@$rh{qw(compatibility_vsn db_name thread sequence low_scn next_scn)}],
              [0x17060000, 'FREE', 1, 15, 2266630, 2267717], 'redo header fields');
    is_deeply($end, { type => 'end', status => -2, records => 1154 }, 'end object');
    is(scalar(grep { $_->{type} eq 'record' } @records), 1154, 'every record');
    my ($insert) = grep { $_->{rba} eq '0x00000f.00000244.0168' } @records;
    is_deeply([@$insert{qw(block offset length scn)}], [580, 360, 512, 2267707], 'the committed insert');
    # What the redo header says holds for every record: its SCN lies in [low, next), and the
    # records follow each other in the file.
    is(scalar(grep { $_->{scn} < $rh->{low_scn} || $_->{scn} >= $rh->{next_scn} } @records), 0,
       'record SCNs within the log\'s SCN range');
    is(scalar(grep { $records[$_]{block} * 512 + $records[$_]{offset} <= $records[$_ - 1]{block} * 512 + $records[$_ - 1]{offset} }
              1 .. $#records), 0, 'records in file order');
};

subtest 'logs that cannot be read to their end' => sub {
    my $bad_sum = copy_log($LOG{16}, 'bad-checksum.dbf', sub { substr(${ $_[0] }, 5 * 512 + 100, 1) ^= "\x01" });
    my $no_count = copy_log($LOG{16}, 'no-count.dbf', sub { substr(${ $_[0] }, 24, 4) = "\0" x 4; fix_block_checksum($_[0], 0, 512) });
    for my $case (
        [['--sequence', 15, $LOG{16}], qr/log reused \(-4\): block 1 at offset 512 holds sequence 16, later than the expected 15/],
        [['--sequence', 17, $LOG{16}], qr/not valid yet \(-3\): block 1 at offset 512 holds sequence 16, older than the expected 17/],
        [[$bad_sum],  qr/not valid yet \(-3\): block 5 at offset 2560 fails its checksum/],
        [[$no_count], qr/no progress: the chunk at offset 4608 \(512 bytes\) yields no record/],
        [["$dir/no-such.dbf"], qr/cannot take the sequence from block 1: cannot open it/],
        [['--sequence', 1, "$dir/no-such.dbf"], qr/^fatal -2804: Cannot open redolog: .*no-such\.dbf/m],
        [['--sequence', 16, '--chunk-size', 8192, copy_log($LOG{16}, 'truncated.dbf', sub { substr(${ $_[0] }, 7 * 512) = '' })],
         qr/^fatal -7016: .*truncated file/m],
    ) {
        my ($args, $reason) = @$case;
        my ($code, $out, $err) = dump_log(@$args);
        is($code, 1, "@$args: exit 1");
        like($err, $reason, "@$args: says why");
    }
    my ($code, $out) = dump_log('--sequence', 17, $LOG{16});
    like($out, qr/^stopped after 0 records: /m, 'the dump ends with the reason on standard output too');
};

subtest 'usage' => sub {
    for my $case ([[], qr/no FILE given/], [['--chunk-size', 'big', $LOG{15}], qr/--chunk-size expects/],
                  [['--sequence'], qr/--sequence needs a value/], [['--frob', $LOG{15}], qr/unknown option --frob/],
                  [[$LOG{15}, $LOG{16}], qr/only one FILE/]) {
        my ($args, $reason) = @$case;
        my ($code, $out, $err) = dump_log(@$args);
        is($code, 64, "'@$args': exit 64");
        like($err, $reason, "'@$args': says why");
        like($err, qr/^usage: tessmark-redo-dump /m, "'@$args': shows the usage");
    }
    my ($code, $out) = dump_log('--help');
    is($code, 0, '--help: exit 0');
    like($out, qr/--json/, '--help: lists the options');
};

done_testing;
