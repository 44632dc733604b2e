# What `tessmark mine` refuses before it writes anything, and what it says: files that are not
# logs (a FIFO must not hang the run), a PLOG that would be written over an input or over a PLOG
# that exists, logs of different databases, a dictionary of another database, a wrong --sequence,
# a dictionary that is not an SQLite database, a settings file with binary content; and the
# warning of a run that wrote no row change because no object it saw was in the dictionary.
use strict;
use warnings;
use Test::More;
use POSIX ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir copy_file write_file run_program run_tessmark);

use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::Mine;
use Orvane::Tessmark::RedoReader;

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };
# A refusal that is not made in time would block on a FIFO: the test then ends here, failed.
alarm 300;

my $dir = scratch_dir();
# The rows scenario: one log per redo thread (threads 1 and 2), row changes of replicated tables.
my ($rc, $out, $err) = run_program($writer, '--scenario', 'rows', '--threads', 2, '--sequence', 7,
                                   '--out', "$dir/arch_%t_%s.log", '--dictionary-json', "$dir/dict.json");
is($rc, 0, 'the fixture writer wrote the scenario') or BAIL_OUT($err);
my @logs = ("$dir/arch_1_7.log", "$dir/arch_2_7.log");
($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/mirror.db", "$dir/dict.json");
is($rc, 0, 'dictionary imported') or BAIL_OUT($err);

sub slurp_raw { my ($f) = @_; open my $fh, '<:raw', $f or die "$f: $!"; local $/; return <$fh> }

# Mines LOGS into PLOG with the dictionary; returns (exit code, output, errors).
sub mine {
    my ($plog, @args) = @_;
    return run_tessmark('mine', '--plog', $plog, @args);
}

# A copy of LOG with the bytes at OFFSET of its block BLOCK (1: the redo header) replaced by
# BYTES, the block's checksum made right again (the XOR of its 32-bit words folded to 16 bits
# is 0).
sub patched_log {
    my ($log, $name, %at) = @_;
    my $block = delete $at{block} // 1;
    return copy_file($log, $name, sub {
        my ($bytes) = @_;
        my $at = 512 * $block;
        substr($$bytes, $at + $_, length $at{$_}) = $at{$_} for keys %at;
        substr($$bytes, $at + 14, 2) = "\0\0";
        my $x = 0;
        $x ^= $_ for unpack 'V*', substr($$bytes, $at, 512);
        substr($$bytes, $at + 14, 2) = pack 'v', ($x & 0xFFFF) ^ ($x >> 16);
    });
}

subtest 'a FIFO, a device or a folder is not a log: refused at once, by name' => sub {
    my $fifo = "$dir/redo.fifo";
    POSIX::mkfifo($fifo, 0600) or die "mkfifo: $!";
    mkdir "$dir/folder.log" or die $!;
    for my $c ([$fifo, qr/FIFO/], ['/dev/null', qr/character device/], ["$dir/folder.log", qr/directory/]) {
        my ($file, $kind) = @$c;
        my ($rc, undef, $err) = mine("$dir/refused.plog", $file);
        is($rc, 1, "$file: mine exits 1");
        like($err, qr/^tessmark mine: \Q$file\E: not a regular file or block device but .*$kind/m, "$file: says what it is");
        ($rc, undef, $err) = mine("$dir/refused.plog", '--sequence', 1, $file);
        like($err, qr/\Q$file\E: not a regular file or block device/, "$file: also with --sequence");
        ($rc, my $out, $err) = run_tessmark('read-log', '--sequence', 1, $file);
        like($err, qr/^tessmark read-log: \Q$file\E: not a regular file or block device but .*$kind/m, "$file: read-log refuses it");
        ok(!eval { Orvane::Tessmark::RedoReader::log_header($file); 1 }, "$file: log_header refuses it");
        # The engine's own open refuses it too (without blocking on the FIFO).
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(0);
        my $parser = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
        my $reader = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser);
        my $ok = eval { Orvane::Tessmark::MineEngine::mine_filesystem_open_log($reader, $file, 65536, 65536); 1 };
        my $error = $@;
        ok(!$ok, "$file: the engine's open refuses it");
        like("$error", qr/fatal -2806: Not a regular file or block device but .*$kind.*: \Q$file\E /, "$file: the engine says what it is");
    }
    ok(!-e "$dir/refused.plog", 'no PLOG was written');
    # Nor is a FIFO read as the dictionary or the restart state.
    ($rc, undef, $err) = mine("$dir/refused.plog", '--dict-db', $fifo, @logs);
    like($err, qr/^tessmark mine: \Q$fifo\E: the dictionary mirror is not a regular file$/m, 'a FIFO as the dictionary');
    ($rc, undef, $err) = mine("$dir/refused.plog", '--state', $fifo, @logs);
    like($err, qr/^tessmark mine: \Q$fifo\E: the restart state is not a regular file$/m, 'a FIFO as the state file');
};

subtest 'a PLOG is never written over what the run reads' => sub {
    my $config = write_file('settings.conf', "_MINE_REPORT_INVALID_DATA = 0\n");
    my $state = "$dir/inputs.state";
    my ($rc, undef, $err) = mine("$dir/first_%s.plog", '--state', $state, @logs);
    is($rc, 0, 'a run that leaves a restart state') or diag($err);
    my @cases = (
        ['a log',                 $logs[1],        [], qr/over the log \Q$logs[1]\E/],
        ['the dictionary mirror', "$dir/mirror.db", [], qr/over the dictionary mirror/],
        ['the restart state',     $state,          ['--state', $state], qr/over the restart state file/],
        ['a settings file',       $config,         [], qr/over the input \Q$config\E/],
    );
    for my $c (@cases) {
        my ($name, $plog, $options, $message) = @$c;
        my $before = slurp_raw($plog);
        # Even when told to overwrite.
        my ($rc, undef, $err) = run_tessmark('--config', $config, 'mine', '--plog', $plog, '--overwrite',
                                             '--dict-db', "$dir/mirror.db", @$options, @logs);
        is($rc, 1, "$name: refused");
        like($err, qr/^tessmark mine: \Q$plog\E: the PLOG would be written $message/m, "$name: says why");
        ok(slurp_raw($plog) eq $before, "$name: left as it was");
    }
    ($rc, undef, $err) = mine("$dir/twice.plog", $logs[0], $logs[0], $logs[1]);
    like($err, qr/\Q$logs[0]\E: given twice as a log/, 'a log given twice is refused');
    ok(!-e "$dir/twice.plog", 'before a PLOG is written');
    ($rc, undef, $err) = mine("$state.tmp", '--state', $state, @logs);
    like($err, qr/over the restart state file's temporary file/, 'nor is the state\'s temporary file a PLOG');
};

subtest 'a PLOG that exists is replaced only when asked for' => sub {
    my $plog = "$dir/exists.plog";
    my ($rc, undef, $err) = mine($plog, '--dict-db', "$dir/mirror.db", @logs);
    is($rc, 0, 'first run') or diag($err);
    my $before = slurp_raw($plog);
    ($rc, undef, $err) = mine($plog, @logs);
    is($rc, 1, 'a second run into the same PLOG is refused');
    like($err, qr/^tessmark mine: \Q$plog\E: the PLOG exists; give --overwrite to replace it$/m, 'saying how to go on');
    ok(slurp_raw($plog) eq $before, 'the PLOG is as it was');
    ($rc, undef, $err) = mine($plog, '--overwrite', '--dict-db', "$dir/mirror.db", @logs);
    is($rc, 0, 'with --overwrite it is replaced') or diag($err);

    # A restart writes again the PLOG a killed run was writing, never one the state says is done.
    my $state = "$dir/restart.state";
    my $stop = 5003;
    ($rc, undef, $err) = mine("$dir/r_%s.plog", '--state', $state, '--stop-scn', $stop, '--dict-db', "$dir/mirror.db", @logs);
    is($rc, 0, 'a run stopped at an SCN') or diag($err);
    write_file('r_2.plog', 'what a killed run left');
    ($rc, undef, $err) = mine("$dir/r_%s.plog", '--state', $state, '--dict-db', "$dir/mirror.db", @logs);
    is($rc, 0, 'the restart writes the unfinished PLOG again') or diag($err);
    ($rc) = run_program($dump, '--check', "$dir/r_2.plog");
    is($rc, 0, 'which is now a whole PLOG');
    my $finished = slurp_raw("$dir/r_2.plog");
    ($rc, undef, $err) = mine("$dir/r_2.plog", '--state', $state, '--dict-db', "$dir/mirror.db", @logs);
    is($rc, 1, 'a PLOG the state says is finished is not written over');
    like($err, qr/\Q$dir\E\/r_2\.plog: the PLOG exists and is finished, a PLOG of the restart state/, 'saying why');
    ok(slurp_raw("$dir/r_2.plog") eq $finished, 'it is as it was');
};

subtest 'logs of different databases are not mined together' => sub {
    # Each differing field is named with where it was read.
    my $RH = 'of the redo header block 1 at offset 512';
    my @cases = (
        ['database id',     { 24 => pack('V', 0x12345679) },  qr/database id 305419897 \(offset 24 $RH\), not 305419896/],
        ['database name',   { 28 => "OTHERDB\0" },            qr/database name 'OTHERDB' \(offset 28 $RH\), not 'TSMDB'/],
        ['resetlogs count', { 160 => pack('V', 2) },          qr/resetlogs count 2 \(offset 160 $RH\), not 1/],
        ['resetlogs SCN',   { 164 => pack('V', 77) },         qr/resetlogs SCN 77 \(offset 164 $RH\), not 1/],
    );
    for my $c (@cases) {
        my ($name, $patch, $message) = @$c;
        (my $tag = $name) =~ s/\W+/_/g;
        my $other = patched_log($logs[1], "other_${tag}_2_7.log", %$patch);
        is(Orvane::Tessmark::RedoReader::log_header($other)->{sequence}, 7, "$name: the copy still reads as a log");
        my ($rc, undef, $err) = mine("$dir/mixed_$tag.plog", $logs[0], $other);
        is($rc, 1, "$name: refused");
        like($err, qr/^tessmark mine: \Q$other\E: a log of another database: $message as in \Q$logs[0]\E \(TSMDB, id 305419896\)$/m,
             "$name: names both values and the file");
        ok(!-e "$dir/mixed_$tag.plog", "$name: nothing written");
    }
};

subtest 'a dictionary of another database is refused' => sub {
    my $db = "$dir/other.db";
    my ($rc, undef, $err) = run_tessmark('dict-import', '--db', $db, "$dir/dict.json");
    is($rc, 0, 'imported') or diag($err);
    my $dbh = DBI->connect("dbi:SQLite:dbname=$db", '', '', { RaiseError => 1 });
    $dbh->do(q{update "TSMKV_$DATABASE" set "DBID" = 42});
    ($rc, undef, $err) = mine("$dir/other_id.plog", '--dict-db', $db, @logs);
    is($rc, 1, 'another database id: refused');
    like($err, qr/^tessmark mine: \Q$db\E: the dictionary is of the database of id 42, but \Q$logs[0]\E \(offset 24 of the redo header block 1 at offset 512\) is a log of the database of id 305419896 \(TSMDB\)$/m,
         'saying both ids');
    $dbh->do(q{update "TSMKV_$DATABASE" set "DBID" = 305419896, "NAME" = 'PROD'});
    ($rc, undef, $err) = mine("$dir/other_name.plog", '--dict-db', $db, @logs);
    like($err, qr/\Q$db\E: the dictionary is of database 'PROD', but \Q$logs[0]\E \(offset 28 of the redo header block 1 at offset 512\) is a log of database 'TSMDB'/,
         'another database name: refused');
    $dbh->disconnect;
    ok(!-e "$dir/other_id.plog" && !-e "$dir/other_name.plog", 'nothing written');

    # What a mirror of a pluggable database knows: its own id, not the container database's.
    my $logs_db = { file => 'x.log', db_id => 1497016494, db_name => 'FREE', resetlogs_count => 1224959854 };
    my @rules = (
        ['a pluggable database: its own id',    { dbid => 1385559638, name => 'FREE' }, { container_id => 3, resetlogs => 1224959854 }, undef],
        ['a pluggable database of another incarnation', { dbid => 1385559638, name => 'FREE' }, { container_id => 3, resetlogs => 5 }, qr/resetlogs 5/],
        ['a pluggable database of another database', { dbid => 1385559638, name => 'PROD' }, { container_id => 3 }, qr/'PROD'/],
        ['the root: the id counts',              { dbid => 1385559638, name => 'FREE' }, { container_id => 1 }, qr/id 1385559638/],
        ['no database record: nothing to compare', undef, {}, undef],
    );
    for my $r (@rules) {
        my ($name, $record, $info, $refused) = @$r;
        my $ok = eval { Orvane::Tessmark::Mine::check_dictionary_database('m.db', $record, $info, $logs_db); 1 };
        if ($refused) {
            like($@, $refused, "$name: refused");
        } else {
            ok($ok, "$name: accepted") or diag($@);
        }
    }
};

subtest 'what else is said in the user\'s words' => sub {
    my ($rc, undef, $err) = mine("$dir/seq.plog", '--sequence', 8, $logs[0]);
    is($rc, 1, 'a wrong --sequence: refused');
    like($err, qr/^tessmark mine: \Q$logs[0]\E: the log is sequence 7 of redo thread 1, not sequence 8 as given/m,
         'the log\'s sequence and the one given');
    ok(!-e "$dir/seq.plog", 'nothing written');

    # A block of an older sequence inside the log: the thread, the sequence and the offset.
    my $stale = patched_log($logs[0], 'stale_1_7.log', block => 4, 8 => pack('V', 6));
    ($rc, undef, $err) = mine("$dir/stale.plog", $stale);
    is($rc, 1, 'a block of an older sequence: fails');
    like($err, qr/^tessmark mine: \Q$stale\E: the log of redo thread 1, sequence 7, stops before its end \(not valid yet at offset 2048: the block there holds an older sequence or fails its checksum\)$/m,
         'naming the thread, the sequence and the offset');

    ($rc, undef, $err) = mine("$dir/notdb.plog", '--dict-db', $logs[0], $logs[1]);
    like($err, qr/^tessmark mine: \Q$logs[0]\E: not an SQLite database/m, 'a dictionary that is not SQLite: mine');
    ($rc, undef, $err) = run_tessmark('dict-load', '--db', $logs[0]);
    like($err, qr/\Q$logs[0]\E: not an SQLite database/, 'and dict-load');
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', $logs[0], "$dir/dict.json");
    like($err, qr/\Q$logs[0]\E: not an SQLite database/, 'and dict-import, which leaves the file alone');

    my $binary = write_file('binary.conf', "\x7fELF\x02\x01\x01\0\0\0\x1b[31m" . ("\xff" x 200) . "\n");
    ($rc, undef, $err) = run_tessmark('--config', $binary, 'mine', '--plog', "$dir/bin.plog", @logs);
    is($rc, 1, 'a binary settings file: refused');
    like($err, qr/^tessmark: \Q$binary\E line 1: expected NAME = value, found: \\x7FELF\\x02\\x01\\x01\\x00\\x00\\x00\\x1B\[31m(?:\\xFF)+\.\.\.$/m,
         'the line shown escaped and shortened');
    unlike($err, qr/[^\x09\x0a\x20-\x7e]/, 'no raw byte reaches the terminal');
};

subtest 'no row change written because no object was in the dictionary: a warning' => sub {
    my ($rc, $out, $err) = mine("$dir/nodict.plog", @logs);
    is($rc, 0, 'mined without a dictionary') or diag($err);
    like($out, qr/^LCRs written: 0 insert, 0 update, 0 delete, 0 other, 0 DDL$/m, 'nothing written');
    like($err, qr/^tessmark mine: warning: no row change was written: the \d+ row changes were of objects not in the dictionary \(the last of object id \d+\); no dictionary was loaded/m,
         'the warning says why');
    ($rc, $out, $err) = mine("$dir/dict.plog", '--dict-db', "$dir/mirror.db", @logs);
    is($rc, 0, 'with the dictionary') or diag($err);
    unlike($err, qr/warning/, 'no warning');
};

done_testing;
