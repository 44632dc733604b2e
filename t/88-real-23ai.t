# Two real archived logs of a 23ai multitenant database (thread 1, sequences 15 and 16, change
# vectors with 32-byte headers, the root's and the pluggable database's changes mixed), mined end
# to end through `tessmark mine` with the pluggable database's dictionary imported from its
# snapshot. The PLOG must hold what the database's own log reader reports: one insert into
# OLR_TEST.TEST_CDC (ID 1, NAME 'hello world') by transaction 000a.00c.0000023c, committed at
# SCN 2267707, and no other change of that table.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmChanges qw(plog_changes compare_changes);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $dump = "$build/bin/tessmark-plog-dump";
my $real = '../shared/realdata/oracle-free-23';
my @logs = map { "$real/arch1_${_}_1224959854.dbf" } 15, 16;
my $snapshot = "$real/dictionary-snapshot-scn-2266634.json";
plan skip_all => 'the real 23ai logs are not present' unless -r $logs[0] && -r $logs[1] && -r $snapshot;
plan skip_all => "$dump is not built" unless -x $dump;
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $dir = scratch_dir();
my ($rc, $out, $err) = run_tessmark('dict-import', '--db', "$dir/mirror.db", $snapshot);
is($rc, 0, 'the snapshot is imported') or diag($err);

($rc, $out, $err) = run_tessmark('mine', '--plog', "$dir/real.plog", '--dict-db', "$dir/mirror.db", @logs);
is($rc, 0, 'both logs are mined') or diag($err);
like($out, qr/^thread 1: 2 logs \(sequences 15-16\), \d+ records$/m, 'thread 1, sequences 15 and 16');
($rc, $out, $err) = run_program($dump, '--check', "$dir/real.plog");
is($rc, 0, 'the PLOG follows the format') or diag("$out$err");

my $changes = plog_changes($dump, "$dir/real.plog");
is_deeply($changes->{problems}, [], 'the dump reads as the format says');
my @test_cdc = grep { ($_->{table} // '') eq 'TEST_CDC' } @{ $changes->{committed} }, @{ $changes->{rolled_back} },
                                                             @{ $changes->{unfinished} };
my @diff = compare_changes(\@test_cdc, [{
    xid => '000a.00c.0000023c', commit_scn => 2267707, operation => 'insert', obj_id => 72726, owner => 'OLR_TEST',
    table => 'TEST_CDC', old => [], new => [[1, 'c102'], [2, unpack('H*', 'hello world')]], key => [] }]);
ok(!@diff, 'one insert into OLR_TEST.TEST_CDC: ID 1, NAME hello world, committed at SCN 2267707') or diag(join "\n", @diff);
is_deeply([grep { ($_->{table} // '') ne 'TEST_CDC' } @{ $changes->{committed} }], [],
          'no row change of another table (the root\'s changes are not mined)');

# Without the pluggable database's dictionary its changes are refused, not read with the wrong
# names.
($rc, $out, $err) = run_tessmark('mine', '--plog', "$dir/none.plog", @logs);
isnt($rc, 0, 'without a dictionary: refused');
like($err, qr/pluggable database container 3.*load the dictionary of that pluggable database/, 'saying why');

done_testing;
