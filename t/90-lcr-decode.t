# PLOG entries decoded into LCRs as the apply engine decodes them, through
# `tessmark-plog-dump --lcr`: the fixture writer's "rows" scenario in every log layout and its
# "transactions" scenario are mined (with dictionary caching in the PLOG, so that names come
# back through the apply side's name cache, and once without), and the committed LCRs must be
# the scenario's changes exactly: operation, object, owner and table, columns by image and
# their values, transaction and commit SCN. Every column must have its name and type (restored
# where the PLOG left them out). The real 23ai logs decode into the one insert with ID 1 and
# NAME 'hello world'. A damaged entry is refused with the PLOG, the entry's offset and the tag.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark read_plog);
use TsmChanges qw(plog_changes lcr_changes compare_changes);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $dir = scratch_dir();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

# Writes a scenario, mines it; returns the PLOG's path and the scenario's expectations.
my $n = 0;
sub mined {
    my ($scenario, $options, $mine_options) = @_;
    my $case = "$dir/case" . ++$n;
    mkdir $_ or die "$_: $!" for $case, "$case/logs";
    my ($rc, undef, $err) = run_program($writer, '--scenario', $scenario, @$options, '--sequence', 11,
                                        '--out', "$case/logs/arch.log", '--expected', "$case/expected.json",
                                        '--dictionary-json', "$case/dict.json");
    die "scenario not written: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$case/mirror.db", "$case/dict.json");
    die "dictionary not imported: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$case/mined.plog", '--plog-seq', 3, '--dict-db',
                                      "$case/mirror.db", @{ $mine_options // [] }, sort glob "$case/logs/*");
    die "not mined: $err" if $rc;
    return ("$case/mined.plog", JSON::PP->new->decode(slurp("$case/expected.json")));
}

# Every column of every committed change named and typed, and its value as the dump renders it.
sub unnamed_columns {
    my ($changes) = @_;
    my @missing;
    for my $c (@$changes) {
        push @missing, "$c->{operation} of object $c->{obj_id}: no owner or table" unless defined $c->{owner} && defined $c->{table};
        for my $col (@{ $c->{columns} }) {
            push @missing, "$c->{operation} $c->{table} column $col->{id}: no name or type"
                unless defined $col->{name} && defined $col->{type};
        }
    }
    return @missing;
}

my @layouts = (
    ['512-byte blocks', []],
    ['1024-byte blocks', ['--block-size', 1024]],
    ['4096-byte blocks', ['--block-size', 4096, '--file-type', '0x82']],
    ['big-endian', ['--big-endian']],
    ['file type 0x42 (8-byte alignment)', ['--file-type', '0x42']],
    ['two redo threads', ['--threads', 2]],
    ['19c, container 3', ['--compat', '0x13000000', '--con-id', 3], ['--container-id', 3]],
    ['23ai, container 3, two threads, big-endian', ['--compat', '0x17000000', '--con-id', 3, '--threads', 2, '--big-endian'],
     ['--container-id', 3]],
    ['19c without containers, file type 0x42', ['--compat', '0x13000000', '--con-id', 0, '--file-type', '0x42']],
);
for my $layout (@layouts) {
    my ($name, $options, $mine_options) = @$layout;
    subtest "rows: $name" => sub {
        my ($plog, $scenario) = mined('rows', $options, [@{ $mine_options // [] }, '--cache-dict', 1]);
        my $lcrs = lcr_changes($dump, $plog);
        is_deeply($lcrs->{problems}, [], 'every entry decoded');
        my @diff = compare_changes($lcrs->{committed}, $scenario->{changes});
        is_deeply(\@diff, [], 'the committed LCRs are the scenario\'s changes') or diag(join "\n", @diff);
        is_deeply([unnamed_columns($lcrs->{committed})], [], 'every object and column named, left-out names restored');
        is_deeply($lcrs->{unfinished}, [], 'every LCR reaches the end of its transaction');
        # The tags as the format reads them (names carried forward by object id) tell the same.
        my @same = compare_changes($lcrs->{committed}, plog_changes($dump, $plog)->{committed});
        is_deeply(\@same, [], 'the LCRs agree with the entries\' tags') or diag(join "\n", @same);
    };
}

subtest 'rows without dictionary caching, and the names the cache left out' => sub {
    my ($plog, $scenario) = mined('rows', []);
    my $lcrs = lcr_changes($dump, $plog);
    my @diff = compare_changes($lcrs->{committed}, $scenario->{changes});
    is_deeply(\@diff, [], 'the committed LCRs are the scenario\'s changes') or diag(join "\n", @diff);
    is_deeply([unnamed_columns($lcrs->{committed})], [], 'every name written in every entry');
    is_deeply([map { "$_->{name}: $_->{text}" } grep { ($_->{text} // '') =~ /^</ }
                   map { @{ $_->{columns} } } @{ $lcrs->{committed} }],
              [], 'every value renders as a bind value');

    # The text dump: an operation line with the table and the transaction, one line per column.
    my ($first) = grep { $_->{operation} eq 'insert' } @{ $scenario->{changes} };
    my ($rc, $out, $err) = run_program($dump, '--lcr', $plog);
    is($rc, 0, 'the text dump reads the whole PLOG') or diag($err);
    my $columns = scalar @{ $first->{new} };
    like($out, qr/^\@\d+ insert \Q$first->{owner}.$first->{table}\E \(object $first->{obj_id}\) xid \Q$first->{xid}\E scn \d+ lcr \d+\n(    new  \d+ \S+ \S+ = \S.*\n){$columns}/m,
         'an insert as the text dump shows it');

    # With caching, later entries of an object carry no names in the file: the LCRs have them.
    my ($cached) = mined('rows', [], ['--cache-dict', 1]);
    my $entries = 0;
    my $without_names = 0;
    for my $e (@{ read_plog($cached)->{entries} }) {
        next unless $e->{type} == 11 && $e->{subtype} <= 5;
        $entries++;
        $without_names++ unless grep { $_->{id} == 0x20011 } @{ $e->{tags} };
    }
    ok($without_names > 0, "$without_names of $entries row entries carry no column names in the file");
};

subtest 'transactions scenario: starts, audit, commits and rollbacks' => sub {
    my ($plog, $scenario) = mined('transactions', [], ['--cache-dict', 1]);
    my ($rc, $out, $err) = run_program($dump, '--lcr', '--json', $plog);
    is($rc, 0, 'decoded to the footer') or return diag($err);
    my @lcrs = map { JSON::PP->new->decode($_) } split /\n/, $out;
    my %SUBTYPE = (start => 'ESTYPE_TRAN_START', audit => 'ESTYPE_TRAN_AUDIT', commit => 'ESTYPE_TRAN_COMMIT',
                   rollback => 'ESTYPE_TRAN_ROLLBACK');
    my @got = map { [$_->{subtype_name}, $_->{xid}, $_->{scn}] } grep { ($_->{type_name} // '') eq 'ETYPE_TRANSACTIONS' } @lcrs;
    my @want = map { [$SUBTYPE{ $_->{subtype} }, $_->{xid}, $_->{scn}] } @{ $scenario->{entries} };
    is_deeply(\@got, \@want, 'the transaction LCRs: subtypes, XIDs, SCNs, in order');
    my ($audit) = grep { ($_->{subtype_name} // '') eq 'ESTYPE_TRAN_AUDIT' } @lcrs;
    is_deeply([@{ $audit->{audit} // {} }{qw(sid serial current_user os_program)}], ['31', '4711', 'APP', 'sqlplus@db-client-1'],
              'the audit LCR carries its session\'s texts');
};

my $real = '../shared/realdata/oracle-free-23';
my @real_logs = map { "$real/arch1_${_}_1224959854.dbf" } 15, 16;
my $snapshot = "$real/dictionary-snapshot-scn-2266634.json";
SKIP: {
    skip 'the real 23ai logs are not present', 1 unless -r $real_logs[0] && -r $real_logs[1] && -r $snapshot;
    subtest 'the real 23ai PLOG' => sub {
        my ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/real.db", $snapshot);
        is($rc, 0, 'the snapshot is imported') or return diag($err);
        ($rc, undef, $err) = run_tessmark('mine', '--plog', "$dir/real.plog", '--dict-db', "$dir/real.db", '--cache-dict',
                                          1, @real_logs);
        is($rc, 0, 'mined') or return diag($err);
        my $lcrs = lcr_changes($dump, "$dir/real.plog");
        is_deeply($lcrs->{problems}, [], 'every entry decoded');
        my @test_cdc = grep { ($_->{table} // '') eq 'TEST_CDC' } @{ $lcrs->{committed} };
        is(scalar @test_cdc, 1, 'one committed change of TEST_CDC') or return;
        my ($insert) = @test_cdc;
        is_deeply([@$insert{qw(operation owner table xid commit_scn)}],
                  ['insert', 'OLR_TEST', 'TEST_CDC', '000a.00c.0000023c', 2267707], 'an insert by 000a.00c.0000023c at SCN 2267707');
        is_deeply([map { [@$_{qw(image id name type value text)}] } @{ $insert->{columns} }],
                  [['new', 1, 'ID', 'NUMBER', 'c102', '1'],
                   ['new', 2, 'NAME', 'VARCHAR2', unpack('H*', 'hello world'), '"hello world"']],
                  'ID = 1 and NAME = \'hello world\'');

        ($rc, my $out, $err) = run_program($dump, '--lcr', "$dir/real.plog");
        is($rc, 0, 'the text dump reads the whole PLOG') or diag($err);
        like($out, qr/^\@\d+ insert OLR_TEST\.TEST_CDC \(object 72726\) xid 000a\.00c\.0000023c scn \d+ lcr \d+\n    new  1 ID NUMBER = 1\n    new  2 NAME VARCHAR2 = "hello world"\n/m,
             'the insert as the text dump shows it');
        like($out, qr/^\@\d+ commit xid 000a\.00c\.0000023c scn 2267707\b/m, 'its commit');
    };
}

subtest 'a damaged entry is refused naming the PLOG, the offset and the tag' => sub {
    my ($plog) = mined('rows', []);
    my $p = read_plog($plog);
    my ($row) = grep { $_->{type} == 11 && $_->{subtype} == 2 } @{ $p->{entries} };
    my ($col_id) = grep { $_->{id} == 0x20010 } @{ $row->{tags} };
    my $bytes = $p->{bytes};
    # The first group's TAG_COL_ID becomes a debugging tag of the same size: the group's name,
    # type and value then belong to no column.
    substr($bytes, $col_id->{offset} + 4, 4) = pack 'V', 0x50001;
    my $bad = "$dir/damaged.plog";
    open my $fh, '>:raw', $bad or die $!;
    print $fh $bytes;
    close $fh;
    my ($rc, $out, $err) = run_program($dump, '--lcr', $bad);
    is($rc, 1, 'exit 1');
    like($err, qr/^\Q$bad\E: error -6680: PLOG \Q$bad\E \(sequence 3\), entry at offset $row->{offset}: tag TAG_COL_NAME \(0x20011\): a column tag before any TAG_COL_ID$/m,
         'the report names the PLOG, the entry\'s offset and the tag') or diag($err);
    unlike($out, qr/^\@$row->{offset} /m, 'the entry is not shown as an LCR');
};

done_testing;
