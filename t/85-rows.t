# Row changes end to end through the reference host, in every log layout: the fixture writer's
# "rows" scenario (single-row and multi-row inserts, updates with and without supplemental key
# columns, deletes, a chained and a migrated row, a rolled-back transaction, a rollback to a
# savepoint, interleaved transactions) is written as 512-, 1024- and 4096-byte blocks,
# big-endian, file type 0x42, as two redo threads, and as logs of 19c and 23ai (32-byte change
# headers; of a pluggable database or without containers), mined by `tessmark mine` with its
# dictionary, and the PLOG's committed changes must equal the scenario's exactly (operation,
# object, owner and table, column ids, old/new/key values, order, commit SCN). Nothing of a
# rolled-back transaction or a rolled-back savepoint range may survive as a committed change.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmChanges qw(plog_changes compare_changes);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $dir = scratch_dir();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

my @layouts = (
    ['512-byte blocks', []],
    ['1024-byte blocks', ['--block-size', 1024]],
    ['4096-byte blocks', ['--block-size', 4096, '--file-type', '0x82']],
    ['big-endian', ['--big-endian']],
    ['file type 0x42 (8-byte alignment)', ['--file-type', '0x42']],
    ['two redo threads', ['--threads', 2]],
    # Logs of 12c and later: 32-byte change headers, of a pluggable database (container 3, which
    # the miner is told) or of a database without containers.
    ['19c, container 3', ['--compat', '0x13000000', '--con-id', 3], ['--container-id', 3]],
    ['23ai, container 3, two threads, big-endian', ['--compat', '0x17000000', '--con-id', 3, '--threads', 2, '--big-endian'],
     ['--container-id', 3]],
    ['19c without containers, file type 0x42', ['--compat', '0x13000000', '--con-id', 0, '--file-type', '0x42']],
    # The highest redo thread a PLOG carries: its entry numbers (254 x 10,000,000 + n) pass 2^31,
    # and the rollback to a savepoint must still name the right entry.
    ['redo thread 254', ['--thread', 254]],
);
my $n = 0;
for my $layout (@layouts) {
    my ($name, $options, $mine_options) = @$layout;
    subtest $name => sub {
        my $case = "$dir/case" . ++$n;
        mkdir $_ or die "$_: $!" for $case, "$case/logs";
        my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', @$options, '--sequence', 11,
                                            '--out', "$case/logs/arch.log", '--expected', "$case/expected.json",
                                            '--dictionary-json', "$case/dict.json");
        is($rc, 0, 'scenario written') or return diag($err);
        ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$case/mirror.db", "$case/dict.json");
        is($rc, 0, 'dictionary imported') or return diag($err);
        my @logs = sort glob "$case/logs/*";
        ($rc, undef, $err) = run_tessmark('mine', '--plog', "$case/mined.plog", '--dict-db', "$case/mirror.db",
                                          @{ $mine_options // [] }, @logs);
        is($rc, 0, 'mined') or return diag($err);
        ($rc, undef, $err) = run_program($dump, '--check', "$case/mined.plog");
        is($rc, 0, 'the PLOG passes every rule of its format') or diag($err);

        my $scenario = JSON::PP->new->decode(slurp("$case/expected.json"));
        my $r = plog_changes($dump, "$case/mined.plog");
        is_deeply($r->{problems}, [], 'every entry read');
        my @diff = compare_changes($r->{committed}, $scenario->{changes});
        is_deeply(\@diff, [], 'the committed changes are exactly the scenario\'s') or diag(join "\n", @diff);
        my %rolled_back = map { ($_ => 1) } @{ $scenario->{rolled_back_xids} };
        ok(%rolled_back, 'the scenario rolls a transaction back');
        is_deeply([grep { $rolled_back{ $_->{xid} } } @{ $r->{committed} }], [],
                  'nothing of a rolled-back transaction is committed');
        ok(@{ $r->{savepoint_rollbacks} } > 0, 'the rollback to a savepoint is written as such');
        is_deeply($r->{unfinished}, [], 'every change reaches the end of its transaction');
    };
}

subtest 'a redo thread above 254 is refused' => sub {
    my $case = "$dir/thread255";
    mkdir $_ or die "$_: $!" for $case, "$case/logs";
    my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--thread', 255, '--sequence', 11,
                                        '--out', "$case/logs/arch.log", '--dictionary-json', "$case/dict.json");
    is($rc, 0, 'scenario written') or return diag($err);
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$case/mirror.db", "$case/dict.json");
    is($rc, 0, 'dictionary imported') or return diag($err);
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$case/mined.plog", '--dict-db', "$case/mirror.db",
                                      glob "$case/logs/*");
    isnt($rc, 0, 'not mined');
    like($err, qr/\S+arch\S*: redo thread 255 \(offset 176 of the redo header block 1 at offset 512\) is above 254, the highest redo thread a PLOG can carry/,
         'says why');
};

done_testing;
