# PLOG files: an empty one written by the mine engine through its exported functions, checked byte
# by byte from outside the engine; tessmark-plog-dump on it, on a sample with a tag of every
# encoding (written by plog_sample through the engine's writer) and on damaged copies.
use strict;
use warnings;
use Test::More;
use Compress::Zlib ();
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;

use lib 't/lib';
use TsmTest qw(copy_file read_plog run_program scratch_dir);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $tool = "$build/bin/tessmark-plog-dump";
my $sample_writer = "$build/bin/plog_sample";
my $dir = scratch_dir();

my %TAG = (CHECKSUM_ALGORITHM => 0x4, PLOG_FILE_CHECKSUM => 0x2, PLOG_END => 0x5);

sub crc_hex { sprintf '0x%08x', Compress::Zlib::crc32($_[0]) }

sub dump_plog { run_program($tool, @_) }

# Opens and closes a PLOG with no redo read in between.
sub empty_plog {
    my ($name, $seq) = @_;
    my $path = "$dir/$name";
    my $p = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
    Orvane::Tessmark::MineEngine::mine_parser_open_plog($p, $path, $seq, 'mine-1');
    Orvane::Tessmark::MineEngine::mine_parser_close_plog($p);
    return $path;
}

my $empty = empty_plog('empty.plog', 7);

subtest 'an empty PLOG is the file header and the footer, its checksum over the 16 header bytes' => sub {
    # The second file shows that opening a PLOG starts the checksum afresh.
    for my $path ($empty, empty_plog('empty-again.plog', 8)) {
        my $plog = read_plog($path);
        my $bytes = $plog->{bytes};
        is(length $bytes, 16 + 14 * 4, "$path: 16 header bytes and a 14-word footer");
        is($plog->{signature}, "PLOG\n \r ", 'signature');
        is_deeply([@$plog{qw(major minor)}], [1, 1], 'file versions 1.1');
        is(scalar @{ $plog->{entries} }, 1, 'one entry: no header entry, as no redo was read');
        my ($footer) = @{ $plog->{entries} };
        is_deeply([@$footer{qw(offset size type subtype)}], [16, 14, 0, 1], 'the footer entry (0.1) right after the header');
        is_deeply([map { [$_->{id}, $_->{size}] } @{ $footer->{tags} }],
                  [[$TAG{CHECKSUM_ALGORITHM}, 3], [$TAG{PLOG_FILE_CHECKSUM}, 3], [$TAG{PLOG_END}, 5]], 'footer tags in order');
        my ($algorithm, $checksum, $end) = map { $_->{data} } @{ $footer->{tags} };
        is(unpack('V', $algorithm), 1, 'checksum algorithm 1 (CRC-32)');
        is(sprintf('0x%08x', unpack 'V', $checksum), crc_hex(substr $bytes, 0, 16), 'checksum: CRC-32 of the 16 header bytes');
        is($end, "PLOG END\0\0\0\0", '"PLOG END", terminated and zero-padded');
    }
};

subtest 'the dump tool on the empty PLOG' => sub {
    my $crc = crc_hex(substr read_plog($empty)->{bytes}, 0, 16);
    my ($code, $out, $err) = dump_plog('--check', $empty);
    is($code, 0, '--check: exit 0') or diag($err);
    is($out, "$empty: ok, 1 entries, sequence none, features 0, CRC $crc\n", '--check: the summary line');

    ($code, $out, $err) = dump_plog($empty);
    is($code, 0, 'dump: exit 0') or diag($err);
    is($err, '', 'dump: nothing on standard error');
    my $crc_word = sprintf '%u (%s)', hex $crc, $crc;
    is($out, <<"END", 'dump: header, the footer with its tags decoded, the checksum verdict');
PLOG file header: signature ok, version 1.1
Entry: Size: 0x0000000e Type: 0x00000000 Subtype: 0x00000001 control/footer
Tag:     Id: 0x00000004 Size: 0x00000003 (checksum algorithm) 1 (0x00000001)
Tag:     Id: 0x00000002 Size: 0x00000003 (plog file checksum) $crc_word
Tag:     Id: 0x00000005 Size: 0x00000005 (TAG_PLOG_END) "PLOG END"
end of PLOG: 1 entries, CRC $crc computed, footer matches
END

    ($code, $out) = dump_plog('--json', $empty);
    is($code, 0, '--json: exit 0');
    my @lines = split /\n/, $out;
    is(scalar @lines, 1, '--json: one line per entry');
    is_deeply(JSON::PP::decode_json($lines[0]), {
        offset => 16, entry_size => 14, type => 0, subtype => 1,
        type_name => 'ETYPE_CONTROL', subtype_name => 'ESTYPE_CONTROL_FOOTER',
        tags => [
            { id => 4, name => 'TAG_CHECKSUM_ALGORITHM', size => 3, value => 1 },
            { id => 2, name => 'TAG_PLOG_FILE_CHECKSUM', size => 3, value => hex $crc },
            { id => 5, name => 'TAG_PLOG_END', size => 5, value => 'PLOG END' },
        ],
    }, '--json: the footer entry');
};

subtest 'damaged copies of the empty PLOG' => sub {
    # Offsets in the empty PLOG: major version 8, minor 12, footer entry 16, its first tag 28,
    # the checksum tag 40 (its value 48).
    my @cases = (
        # name, edit, --check error, exit code of the dumps (text and --json) and what the text
        # dump says (standard output, then standard error)
        ['major version bit', sub { substr($_[0], 8, 1) ^= "\x02" },
         qr/error -6661: Unsupported PLOG file version 3\.1 at offset 8 /, 1, qr/error -6661: /],
        ['minor version bit', sub { substr($_[0], 12, 1) ^= "\x01" },
         qr/error -6666: Expected checksum \w+, but evaluated as \w+ at offset 16 /, 1,
         qr/^end of PLOG: 1 entries, CRC 0x\w+ computed, footer holds 0x.*error -6666: Expected checksum /ms],
        ['stored checksum bit', sub { substr($_[0], 48, 1) ^= "\x10" },
         qr/error -6666: Expected checksum /, 1, qr/footer holds 0x.*error -6666: /s],
        ['checksum algorithm 2', sub { substr($_[0], 36, 4) = pack 'V', 2 },
         qr/error -6667: Unsupported CRC algorithm 2 at offset 16 /, 1, qr/footer matches.*error -6667: /s],
        # "PLOG END" starts at 60.
        ['footer end text', sub { substr($_[0], 65, 1) = 'A' },
         qr/error -6672: Footer end text is "PLOG AND", not "PLOG END" at offset 16 /, 1,
         qr/\(TAG_PLOG_END\) "PLOG AND".*footer matches.*error -6672: /s],
        ['wrong signature', sub { substr($_[0], 4, 2) = "\r\n" },
         qr/error -6660: Not a PLOG file \(wrong signature\) at offset 0 /, 1, qr/error -6660: /],
        ['last word cut off', sub { substr($_[0], -4) = '' },
         qr/error -6668: File ends inside an entry at offset 16 /, 2,
         qr/^incomplete PLOG: the file ends inside an entry at offset 16, after 0 entries$/m],
        ['footer cut off', sub { substr($_[0], 16) = '' },
         qr/error -6668: No footer: the PLOG is incomplete at offset 16 /, 2, qr/^incomplete PLOG: no footer after 0 entries$/m],
        ['header cut', sub { substr($_[0], 10) = '' },
         qr/error -6668: File ends inside the 16-byte PLOG header/, 2,
         qr/^incomplete PLOG: the file ends inside the 16-byte file header$/m],
        ['entry size below 3 words', sub { substr($_[0], 16, 4) = pack 'V', 2 },
         qr/error -6662: Entry size of 2 words is below the 3 header words at offset 16 /, 1, qr/error -6662: /],
        ['tag beyond its entry', sub { substr($_[0], 28, 4) = pack 'V', 12 },
         qr/error -6196: Plog corrupted - LCR size does not add up at offset 28 /, 1, qr/error -6196: /],
        ['tag size below 2 words', sub { substr($_[0], 28, 4) = pack 'V', 1 },
         qr/error -6669: Tag size of 1 words is below the 2 header words at offset 28 /, 1, qr/error -6669: /],
        ['entry after the footer', sub { $_[0] .= substr($_[0], 16) },
         qr/error -6665: Entry after the footer at offset 72 /, 1, qr/^end of PLOG: 2 entries, .* footer matches\n.*error -6665: /ms],
    );
    (my $name_re = "$dir/") =~ s/(\W)/\\$1/g;
    for my $case (@cases) {
        my ($name, $edit, $check_error, $dump_code, $dump_says) = @$case;
        (my $file = "$name.plog") =~ tr/ /-/;
        my $copy = copy_file($empty, $file, sub { $edit->(${ $_[0] }) });
        my ($code, $out, $err) = dump_plog('--check', $copy);
        is($code, 1, "$name: --check exit 1");
        like($err, qr/^\Q$copy\E: error /m, "$name: the report names the file");
        like($err, $check_error, "$name: --check says why") or diag($err);
        is($out, '', "$name: --check prints no summary");

        ($code, $out, $err) = dump_plog($copy);
        is($code, $dump_code, "$name: dump exit $dump_code");
        like("$out$err", $dump_says, "$name: dump says so") or diag($out, $err);
        ($code, $out, $err) = dump_plog('--json', $copy);
        is($code, $dump_code, "$name: --json dump exit $dump_code");
    }
    my ($code, $out, $err) = dump_plog('--check', '--json', "$dir/no-such.plog");
    is($code, 1, 'missing file: --check exit 1');
    like($err, qr/error -2803: Cannot open PLOG: .*no-such\.plog/, 'missing file: said so');
    my $result = JSON::PP::decode_json($out);
    is_deeply([@$result{qw(ok error)}], [JSON::PP::false, -2803], 'missing file: --json result object');
};

SKIP: {
    skip "$sample_writer not built", 1 unless -x $sample_writer;

subtest 'the sample PLOG: every tag decoded' => sub {
    my $sample = "$dir/sample.plog";
    my ($code, $out, $err) = run_program($sample_writer, $sample);
    is($code, 0, 'plog_sample: exit 0') or diag($err);

    # What the file holds, read without the engines.
    my $plog = read_plog($sample);
    my @entries = @{ $plog->{entries} };
    is($plog->{end}, length $plog->{bytes}, 'whole entries up to the end of the file');
    is_deeply([map { "$_->{type}.$_->{subtype}" } @entries], ['0.0', '1.1', '11.256', '1.4', '0.1'],
              'header entry, start, DDL, commit, footer');
    my $footer = $entries[-1];
    my ($stored) = map { unpack 'V', $_->{data} } grep { $_->{id} == $TAG{PLOG_FILE_CHECKSUM} } @{ $footer->{tags} };
    my $crc = crc_hex(substr $plog->{bytes}, 0, $footer->{offset});
    is(sprintf('0x%08x', $stored), $crc, 'the footer holds the CRC-32 of everything before it');

    ($code, $out, $err) = dump_plog('--check', $sample);
    is($code, 0, '--check: exit 0') or diag($err);
    is($out, "$sample: ok, 5 entries, sequence 42, features 1, CRC $crc\n", '--check: summary');
    ($code, $out) = dump_plog('--check', '--json', $sample);
    is_deeply(JSON::PP::decode_json($out),
              { file => $sample, ok => JSON::PP::true, entries => 5, header_entry => JSON::PP::true, sequence => 42,
                mine_uuid => 'mine-sample', features => 1, crc => hex $crc }, '--check --json: result object');

    ($code, $out, $err) = dump_plog($sample);
    is($code, 0, 'dump: exit 0') or diag($err);
    my @tag_lines = $out =~ /^Tag: .*$/mg;
    is(scalar @tag_lines, scalar(map { @{ $_->{tags} } } @entries), 'one line per tag');
    is(scalar(grep { /\[/ } @tag_lines), 0, 'every tag fits its encoding');
    my @expect = (
        [qr/^Entry: Size: 0x00000089 Type: 0x0000000b Subtype: 0x00000100 LCR data\/DDL$/m, 'entry line with type texts'],
        [qr/^Tag:     Id: 0x00010001 Size: 0x00000003 \(DBID\) 305419896 \(0x12345678\)$/m, 'int'],
        [qr/^Tag:     Id: 0x00000006 Size: 0x00000005 \(mine UUID\) "mine-sample"$/m, 'string'],
        [qr/^Tag:     Id: 0x00000008 Size: 0x00000003 \(plog features #1\) 1 /m, 'feature word'],
        [qr/^Tag:     Id: 0x00020030 Size: 0x00000004 \(LCR sequence id\) 10000002$/m, 'longlong'],
        [qr/^Tag:     Id: 0x00030002 Size: 0x00000004 \(SCN\) 4294978107 \(0x0001\.00002a3b\)$/m, 'SCN with wrap.base'],
        [qr/^Tag:     Id: 0x00030003 Size: 0x00000003 \(datetime\) \d+ \(0x[0-9a-f]{8}\) 2024\.03\.15 12:34:56$/m,
         'redo time stamp'],
        [qr/^Tag:     Id: 0x00020032 Size: 0x00000006 \(RBA\) 0x00000f\.00000244\.01a0\.1$/m, 'RBA'],
        [qr/^Tag:     Id: 0x00020002 Size: 0x00000004 \(column new value\) 2 bytes: c102$/m, 'value'],
        [qr/^Tag:     Id: 0x00020002 Size: 0x00000003 \(column new value\) NULL$/m, 'NULL value'],
        [qr/^Tag:     Id: 0x00020008 Size: 0x00000006 \(LOB locator\) 10 bytes: 00000001000000012a2b$/m, 'LOB locator'],
        [qr/^Tag:     Id: 0x00020004 Size: 0x0000001d \(LOB data\) 100 bytes: 00010203\w{118}3f\.\.\.$/m,
         'LOB data, cut after 64 bytes'],
        [qr/^Tag:     Id: 0x00200102 Size: 0x00000005 \(column signature post\) 3 columns: 1\(value\) 2\(null\) 3\(value\)$/m,
         'signature'],
        [qr/^Tag:     Id: 0x00040003 Size: 0x0000000b \(SQL text\) "comment on table EMP is 'caf\\xe9\\t\\"x\\"\\n'"$/m,
         'text with escapes'],
        [qr/^Tag:     Id: 0x00010003 Size: 0x00000004 \(first SCN\) words: 0x11111111 0x22222222$/m, 'reserved tag'],
        [qr/^Tag:     Id: 0x00777777 Size: 0x00000003 \(unknown tag\) words: 0xdeadbeef$/m, 'unknown tag'],
        [qr/^end of PLOG: 5 entries, CRC \Q$crc\E computed, footer matches$/m, 'end line'],
    );
    like($out, $_->[0], "text: $_->[1]") for @expect;

    ($code, $out, $err) = dump_plog('--json', $sample);
    is($code, 0, '--json: exit 0') or diag($err);
    my @json = map { JSON::PP::decode_json($_) } split /\n/, $out;
    is_deeply([map { [@$_{qw(offset entry_size type subtype)}, [map { [$_->{id}, $_->{size}] } @{ $_->{tags} }]] } @json],
              [map { [@$_{qw(offset size type subtype)}, [map { [$_->{id}, $_->{size}] } @{ $_->{tags} }]] } @entries],
              '--json: the entries and tags the file holds, in order');
    my %ddl_tag;
    push @{ $ddl_tag{ $_->{name} // 'unknown' } }, $_ for @{ $json[2]{tags} };
    is_deeply([@{ $json[2] }{qw(type_name subtype_name)}], ['ETYPE_LCR_DATA', 'ESTYPE_LCR_DDL'], '--json: constant names');
    is($ddl_tag{TAG_SQL_TEXT}[0]{value}, "comment on table EMP is 'caf\xe9\t\"x\"\n'", '--json: text, every byte back');
    is_deeply([map { [@$_{qw(length value)}] } @{ $ddl_tag{TAG_COL_NEW_VALUE} }], [[2, 'c102'], [0, undef]],
              '--json: value bytes and NULL');
    is_deeply([@{ $ddl_tag{TAG_LOB_DATA}[0] }{qw(length value)}], [100, unpack('H*', pack 'C*', 0 .. 99)],
              '--json: LOB data in full');
    is_deeply($ddl_tag{TAG_COL_SIGNATURE_POST}[0]{value},
              [{ column => 1, null => JSON::PP::false }, { column => 2, null => JSON::PP::true },
               { column => 3, null => JSON::PP::false }], '--json: signature');
    is_deeply([@{ $ddl_tag{TAG_SCN}[0] }{qw(value wrap_base)}], [4294978107, '0x0001.00002a3b'], '--json: SCN');
    is($ddl_tag{TAG_DATETIME}[0]{time}, '2024.03.15 12:34:56', '--json: time stamp');
    is($ddl_tag{TAG_RBA}[0]{value}, '0x00000f.00000244.01a0.1', '--json: RBA');
    is_deeply($ddl_tag{unknown}[0], { id => 0x777777, name => undef, size => 3, words => [0xdeadbeef] }, '--json: unknown tag');

    # Tags whose data contradict their encoding are shown as words with the reason, never read
    # beyond the tag.
    my ($value_tag) = grep { $_->{id} == 0x20002 } @{ $entries[2]{tags} };
    my ($name_tag) = grep { $_->{id} == 0x20021 } @{ $entries[2]{tags} };
    my ($sig_tag) = grep { $_->{id} == 0x200102 } @{ $entries[2]{tags} };
    my $bent = copy_file($sample, 'bent.plog', sub {
        substr(${ $_[0] }, $value_tag->{offset} + 8, 4) = pack 'V', 9;        # 9 bytes in a 4-byte value
        substr(${ $_[0] }, $name_tag->{offset} + 8 + 3, 1) = 'X';             # "EMPX", no terminator
        substr(${ $_[0] }, $sig_tag->{offset} + 8, 4) = pack 'V', 0x7fffffff;  # odd and far too long
    });
    ($code, $out, $err) = dump_plog($bent);
    is($code, 1, 'bent tags: the dump goes on, and exits 1') or diag($err);
    like($err, qr/error -6671: Tag TAG_OBJ_NAME \(0x00020021\) at word \d+ of the entry breaks its encoding \(no terminator\) at offset $entries[2]{offset} /,
         'bent tags: the first of them reported, with its entry');
    like($out, qr/^Tag: .*\(column new value\) words: 0x00000009 0x\w+ \[byte count 9 exceeds the tag's 4 bytes\]$/m,
         'bent tags: value byte count');
    like($out, qr/^Tag: .*\(object name\) "EMPX" \[no terminator\]$/m, 'bent tags: text without terminator');
    like($out, qr/^Tag: .*\(column signature post\) words: 0x7fffffff .*\[signature byte count 2147483647 is odd/m,
         'bent tags: signature');
    like($out, qr/footer holds 0x/, 'bent tags: the checksum no longer matches');
    ($code, $out) = dump_plog('--json', $bent);
    is($code, 1, 'bent tags: --json exits 1');
    is(scalar(split /\n/, $out), scalar @entries, 'bent tags: --json shows every entry');
    my ($bent_ddl) = grep { $_->{subtype} == 256 } map { JSON::PP::decode_json($_) } split /\n/, $out;
    my ($bent_value) = grep { $_->{id} == 0x20002 } @{ $bent_ddl->{tags} };
    is_deeply([@$bent_value{qw(words error)}], [[9, 0x02c1], "byte count 9 exceeds the tag's 4 bytes"],
              'bent tags: --json words and reason');
    ($code, $out, $err) = dump_plog('--check', $bent);
    is($code, 1, 'bent tags: --check exit 1');
    like($err, qr/error -6671: Tag TAG_OBJ_NAME /, 'bent tags: --check names the tag');
};

subtest 'an aborted sample: the entries and the marker in place of the footer' => sub {
    my $aborted = "$dir/aborted-sample.plog";
    my ($code, $out, $err) = run_program($sample_writer, '--aborted', $aborted);
    is($code, 0, 'plog_sample --aborted: exit 0') or diag($err);
    my @entries = @{ read_plog($aborted)->{entries} };
    is_deeply([map { "$_->{type}.$_->{subtype}" } @entries], ['0.0', '1.1', '11.256', '1.4', '0.2'],
              'the same entries, then the abort marker');
    ($code, $out, $err) = dump_plog($aborted);
    is($code, 3, 'dump: exit 3');
    like($out, qr/^Tag: .*\(abort reason\) "fatal -2804: Cannot open redolog: arch_1_8\.log"$/m, 'dump: the reason');
    like($out, qr/^end of PLOG: 5 entries, CRC 0x\w+ computed, abort marker matches\naborted PLOG: /m,
         'dump: the marker\'s checksum matches, and the file is called aborted');
    ($code, $out) = dump_plog('--json', $aborted);
    is($code, 3, '--json: exit 3');
    my @json = map { JSON::PP::decode_json($_) } split /\n/, $out;
    is_deeply([map { $_->{subtype_name} } @json[0, -1]], ['ESTYPE_CONTROL_HEADER', 'ESTYPE_CONTROL_ABORT'],
              '--json: every entry, the marker last');
};
}

subtest 'a PLOG closed after a failure: the abort marker, refused as aborted by every mode' => sub {
    my $path = "$dir/aborted.plog";
    my $p = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
    Orvane::Tessmark::MineEngine::mine_parser_open_plog($p, $path, 9, 'mine-1');
    Orvane::Tessmark::MineEngine::mine_parser_abort_plog($p, "arch_1_8.log: block 7 checksum \x{7f}failed");
    my $plog = read_plog($path);
    is_deeply([map { "$_->{type}.$_->{subtype}" } @{ $plog->{entries} }], ['0.2'], 'only the marker after the file header');
    my ($algorithm, $checksum, $reason) = map { $_->{data} } @{ $plog->{entries}[0]{tags} };
    is(sprintf('0x%08x', unpack 'V', $checksum), crc_hex(substr $plog->{bytes}, 0, 16), 'the checksum of what is before it');
    like($reason, qr/\Aarch_1_8\.log: block 7 checksum \x7ffailed\0+\z/, 'the reason, terminated');

    my ($code, $out, $err) = dump_plog('--check', $path);
    is($code, 3, '--check: exit 3');
    like($err, qr/^\Q$path\E: error -6673: Aborted PLOG: the mine run that wrote it failed \(arch_1_8\.log: block 7 checksum \?failed\); it is not complete and must not be applied at offset 16 /m,
         '--check: says it is aborted, and why');
    ($code, $out) = dump_plog('--check', '--json', $path);
    is($code, 3, '--check --json: exit 3');
    is_deeply([@{ JSON::PP::decode_json($out) }{qw(ok error)}], [JSON::PP::false, -6673], '--check --json: the result object');
    ($code, $out, $err) = dump_plog($path);
    is($code, 3, 'dump: exit 3');
    like($out, qr/^Entry: .* control\/abort$/m, 'dump: the marker entry');
    like($out, qr/^aborted PLOG: the mine run that wrote it failed, not complete: "arch_1_8\.log: block 7 checksum \\x7ffailed"$/m,
         'dump: says so');
    ($code) = dump_plog('--json', $path);
    is($code, 3, '--json: exit 3');
};

subtest 'usage' => sub {
    for my $case ([[], qr/no FILE given/], [['--frob', $empty], qr/unknown option --frob/],
                  [[$empty, $empty], qr/only one FILE/]) {
        my ($args, $reason) = @$case;
        my ($code, $out, $err) = dump_plog(@$args);
        is($code, 64, "'@$args': exit 64");
        like($err, $reason, "'@$args': says why");
        like($err, qr/^usage: tessmark-plog-dump /m, "'@$args': shows the usage");
    }
    my ($code, $out, $err) = dump_plog($dir);
    is($code, 1, 'a folder: exit 1');
    like($err, qr/not a regular file/, 'a folder: not taken for an incomplete PLOG');
    ($code, $out) = dump_plog('--help');
    is($code, 0, '--help: exit 0');
    like($out, qr/--check/, '--help: lists the options');
};

done_testing;
