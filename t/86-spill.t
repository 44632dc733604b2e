# A transaction larger than the engine's memory limit is mined completely by spilling: one long
# transaction of some 35,000 inserts (16 MB of redo) goes over a 4 MB limit when its bookkeeping
# stays in memory (a fatal report), and passes under it when the changes already written move to
# a spill file; the PLOG is then byte for byte the one mined without a limit, and the spill file
# is gone once the transaction ended.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
plan skip_all => "$writer is not built" unless -x $writer;
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $dir = scratch_dir();
my ($rc, $out, $err) = run_program($writer, '--workload', 'rows', '--size-mb', 16, '--concurrent', 1,
                                   '--max-changes', 1_000_000_000, '--seed', 5, '--sequence', 3,
                                   '--out', "$dir/arch.log", '--dictionary-json', "$dir/dict.json");
is($rc, 0, 'one long transaction written') or BAIL_OUT($err);
like($out, qr/^transactions 1, row changes (\d+)$/m, 'a single transaction');
my ($changes) = $out =~ /row changes (\d+)/;
cmp_ok($changes, '>', 20_000, 'of many changes');
($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/mirror.db", "$dir/dict.json");
is($rc, 0, 'dictionary imported') or BAIL_OUT($err);

sub mine {
    my ($plog, @settings) = @_;
    return run_tessmark((map { ('--set', $_) } @settings), 'mine', '--plog', $plog, '--dict-db', "$dir/mirror.db",
                        "$dir/arch.log");
}
sub slurp_raw { my ($f) = @_; open my $fh, '<:raw', $f or die "$f: $!"; local $/; return <$fh> }

($rc, $out, $err) = mine("$dir/unlimited.plog");
is($rc, 0, 'mined without a limit') or diag($err);
like($out, qr/^LCRs written: $changes insert, /m, 'every change written');

($rc, $out, $err) = mine("$dir/no_spill.plog", 'MINE_MEMORY_LIMIT_MB=4', '_MINE_LCRLIST_SPILL_ENABLED=N');
isnt($rc, 0, 'without spilling the transaction does not fit 4 MB');
like($err, qr/^tessmark mine: the mine engine's memory limit MINE_MEMORY_LIMIT_MB=4 is exhausted \([0-9.]+ MB allocated\)/m,
     'and the run says so, naming the setting');
# The abort marker is written without the accounting allocator: the limit that stopped the run
# does not keep its PLOG from being marked.
my ($check_rc, undef, $check_err) = run_program("$build/bin/tessmark-plog-dump", '--check', "$dir/no_spill.plog");
is($check_rc, 3, 'the PLOG of the failed run is refused as aborted');
like($check_err, qr/Aborted PLOG: the mine run that wrote it failed \(.*memory limit MINE_MEMORY_LIMIT_MB=4 is exhausted/, 'with the reason');

mkdir "$dir/spill" or die "$dir/spill: $!";
($rc, $out, $err) = mine("$dir/spilled.plog", 'MINE_MEMORY_LIMIT_MB=4', '_MINE_LCRLIST_SPILL_ENABLED=Y',
                         '_MINE_LCRLIST_SPILL_SIZE_TO_START=2000', '_MINE_LCRLIST_SPILL_BLOCK_SIZE=1000',
                         '_MINE_LCRLIST_SPILL_KEEP_IN_MEMORY=1000', "MINE_SPILL_DIR=$dir/spill");
is($rc, 0, 'with spilling it is mined under the limit') or diag($err);
ok(slurp_raw("$dir/spilled.plog") eq slurp_raw("$dir/unlimited.plog"), 'the PLOG equals the one mined without a limit');
opendir my $dh, "$dir/spill" or die $!;
is_deeply([grep { !/^\./ } readdir $dh], [], 'no spill file is left behind');

done_testing;
