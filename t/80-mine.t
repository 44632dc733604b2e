# Mining end to end through the reference host: the fixture writer's "transactions" scenario
# (interleaved transactions with a commit, a rollback, a session audit, the apply side's own
# transaction and the end-of-initial-load marker) is mined by `tessmark mine` with loop
# prevention off and on; the PLOG must pass the dump tool's check and hold exactly the
# transaction entries the scenario placed, between the header entry and the footer.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(copy_file scratch_dir run_program run_tessmark);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
my $have_sqlite = eval { require DBI; require DBD::SQLite; 1 };

my $dir = scratch_dir();
my $log = "$dir/arch_1_7.log";
my ($code, undef, $err) = run_program($writer, '--scenario', 'transactions', '--sequence', 7, '--out', $log,
                                      '--expected', "$dir/expected.json", '--dictionary-json', "$dir/dict.json");
is($code, 0, 'the fixture writer wrote the scenario') or BAIL_OUT($err);
my $expected = JSON::PP->new->decode(do { local (@ARGV, $/) = "$dir/expected.json"; <> });

my %SUBTYPE = (start => 'ESTYPE_TRAN_START', audit => 'ESTYPE_TRAN_AUDIT', commit => 'ESTYPE_TRAN_COMMIT',
               rollback => 'ESTYPE_TRAN_ROLLBACK');

# The PLOG as the dump tool decodes it: one hash per entry, its tags by name (first of each).
sub plog_entries {
    my ($plog) = @_;
    my ($rc, $out, $stderr) = run_program($dump, '--json', $plog);
    is($rc, 0, "$plog: dumped to its footer") or diag($stderr);
    my @entries;
    for my $line (split /\n/, $out) {
        my $e = JSON::PP->new->decode($line);
        my %tags;
        for my $t (@{ $e->{tags} }) { $tags{ $t->{name} // $t->{id} } //= $t->{value} }
        push @entries, { subtype => $e->{subtype_name}, type => $e->{type}, tags => \%tags };
    }
    return @entries;
}

sub mine {
    my (@args) = @_;
    return run_tessmark(@args);
}

my @runs = (
    { name => 'loop prevention off, no dictionary', loop => 0 },
    { name => 'loop prevention on, dictionary loaded', loop => 1, dict => 1 },
);
for my $run (@runs) {
    subtest $run->{name} => sub {
        plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' if $run->{dict} && !$have_sqlite;
        my $plog = "$dir/mined_$run->{loop}.plog";
        my @dict;
        if ($run->{dict}) {
            my ($rc, undef, $e) = run_tessmark('dict-import', '--db', "$dir/mirror.db", "$dir/dict.json");
            is($rc, 0, 'dictionary imported') or diag($e);
            @dict = ('--dict-db', "$dir/mirror.db");
        }
        my $trace = "$dir/mine_$run->{loop}.log";
        my ($rc, $out, $e) = mine('--debug-level', 32, '--log', $trace, 'mine', '--plog', $plog, '--plog-seq', 3,
                                  '--mine-id', 'miner-A', '--sequence', 7, '--loop-prevention', $run->{loop}, @dict, $log);
        is($rc, 0, 'tessmark mine succeeded') or diag($e);
        like($out, qr/^mined 1 log: 10 records/m, 'summary: logs and records');
        like($out, qr/^transactions: 4 committed, 1 rolled back, 0 still open, end of initial load seen$/m,
             'summary: transaction ends counted by the host');
        like($out, qr/^PLOG \Q$plog\E: ${\ -s $plog} bytes$/m, 'summary: the PLOG size');

        my ($crc, $check, $ce) = run_program($dump, '--check', $plog);
        is($crc, 0, 'the PLOG passes every rule of the format') or diag("$check$ce");

        my @entries = plog_entries($plog);
        is($entries[0]{subtype}, 'ESTYPE_CONTROL_HEADER', 'the header entry comes first');
        is_deeply([@{ $entries[0]{tags} }{qw(TAG_DBID TAG_MINE_UUID TAG_PLOG_SEQUENCE)}],
                  [$expected->{dbid}, 'miner-A', 3], 'header: the log\'s database id, the miner\'s id, the PLOG sequence');
        is($entries[-1]{subtype}, 'ESTYPE_CONTROL_FOOTER', 'the footer comes last');

        my @got = map { [$_->{subtype}, $_->{tags}{TAG_XID}, $_->{tags}{TAG_SCN}] } grep { $_->{type} == 1 } @entries;
        # The apply side's transaction keeps its start (written at its 5.2, before its name is
        # seen) and its commit either way; loop prevention takes its changes out.
        my @want = map { [$SUBTYPE{ $_->{subtype} }, $_->{xid}, $_->{scn}] } @{ $expected->{entries} };
        is_deeply(\@got, \@want, 'transaction entries: subtypes, XIDs, SCNs, in order');
        is(scalar(grep { $_->{type} != 0 && $_->{type} != 1 } @entries), 0, 'no other entries');

        my ($audit) = grep { $_->{subtype} eq 'ESTYPE_TRAN_AUDIT' } @entries;
        is_deeply([@{ $audit->{tags} }{qw(TAG_SID TAG_SERIAL TAG_CURRENT_USER TAG_OS_PROGRAM_NAME)}],
                  ['31', '4711', 'APP', 'sqlplus@db-client-1'], 'the audit entry carries the session of T3');

        my $text = do { local (@ARGV, $/) = $trace; <> } // '';
        my $marked = () = $text =~ /\Q$expected->{apply_side_name}\E is the apply side's own/g;
        is($marked, $run->{loop}, $run->{loop} ? 'the apply side\'s transaction is recognised by its name'
                                               : 'no transaction name means anything without loop prevention');
    };
}

# The same scenario in logs of 12c and later: transaction starts, ends, the session audit
# (5.19/5.20 with their 8-byte session element and later elements) and the apply side's name.
for my $later (['19c, no containers', ['--compat', '0x13000000', '--con-id', 0], []],
               ['23ai, container 3', ['--compat', '0x17000000', '--con-id', 3], ['--container-id', 3]]) {
    my ($name, $write, $mine) = @$later;
    subtest "the scenario as a log of $name" => sub {
        plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless $have_sqlite;
        (my $tag = $name) =~ s/\W+/_/g;
        my $later_log = "$dir/arch_${tag}_7.log";
        my ($rc, undef, $e) = run_program($writer, '--scenario', 'transactions', '--sequence', 7, @$write, '--out',
                                          $later_log, '--expected', "$dir/$tag.json", '--dictionary-json', "$dir/$tag.dict.json");
        is($rc, 0, 'written') or return diag($e);
        ($rc, undef, $e) = run_tessmark('dict-import', '--db', "$dir/$tag.db", "$dir/$tag.dict.json");
        is($rc, 0, 'dictionary imported') or diag($e);
        my $plog = "$dir/$tag.plog";
        my $trace = "$dir/$tag.log";
        ($rc, undef, $e) = mine('--debug-level', 32, '--log', $trace, 'mine', '--plog', $plog, '--loop-prevention', 1,
                                '--dict-db', "$dir/$tag.db", @$mine, $later_log);
        is($rc, 0, 'mined') or return diag($e);
        my $want = JSON::PP->new->decode(do { local (@ARGV, $/) = "$dir/$tag.json"; <> });
        my @entries = plog_entries($plog);
        is_deeply([map { [$_->{subtype}, $_->{tags}{TAG_XID}, $_->{tags}{TAG_SCN}] } grep { $_->{type} == 1 } @entries],
                  [map { [$SUBTYPE{ $_->{subtype} }, $_->{xid}, $_->{scn}] } @{ $want->{entries} }],
                  'transaction entries: subtypes, XIDs, SCNs, in order');
        my ($audit) = grep { $_->{subtype} eq 'ESTYPE_TRAN_AUDIT' } @entries;
        is_deeply([@{ $audit->{tags} }{qw(TAG_SID TAG_SERIAL TAG_CURRENT_USER TAG_OS_PROGRAM_NAME)}],
                  ['31', '4711', 'APP', 'sqlplus@db-client-1'], 'the audit entry carries the session of T3');
        my $text = do { local (@ARGV, $/) = $trace; <> } // '';
        like($text, qr/\Q$want->{apply_side_name}\E is the apply side's own/, 'the apply side\'s transaction is recognised');
    };
}

subtest 'failures end with exit 1 and the reason; a PLOG of a failed run is marked aborted, never complete' => sub {
    # Refused before a PLOG is opened.
    my @refused = (
        ['a missing log', ['--sequence', 7, "$dir/no-such.log"], qr/\Q$dir\E\/no-such\.log: cannot open: No such file/],
        ['the wrong sequence', ['--sequence', 8, $log], qr/\Q$log\E: the log is sequence 7 of redo thread 1, not sequence 8 as given/],
    );
    for my $c (@refused) {
        my ($name, $args, $message) = @$c;
        my $plog = "$dir/failed.plog";
        unlink $plog;
        my ($rc, undef, $e) = mine('mine', '--plog', $plog, @$args);
        is($rc, 1, "$name: exit 1");
        like($e, $message, "$name: the reason");
        ok(!-e $plog, "$name: no PLOG is written");
    }
    # A block of the log's last records damaged: the run fails part way, after entries were written.
    my $damaged = copy_file($log, 'damaged_1_7.log', sub { substr(${ $_[0] }, 7 * 512 + 200, 1) ^= "\x55" });
    my @cases = (
        ['a damaged block part way', [$damaged], qr/fatal -7008: Redo block checksum failed at offset 3584 of \Q$damaged\E/],
    );
    for my $c (@cases) {
        my ($name, $args, $message) = @$c;
        my $plog = "$dir/failed.plog";
        my ($rc, undef, $e) = mine('mine', '--plog', $plog, @$args);
        is($rc, 1, "$name: exit 1");
        like($e, $message, "$name: the reason");
        my ($first_line) = $e =~ /^tessmark mine: (.*)$/m;
        my ($crc, $out, $check_err) = run_program($dump, '--check', $plog);
        is($crc, 3, "$name: --check refuses the PLOG as aborted");
        like($check_err, qr/error -6673: Aborted PLOG: the mine run that wrote it failed \(\Q$first_line\E\); it is not complete/,
             "$name: --check gives the run's reason");
        # What was mined before the failure stays readable, up to the marker.
        my ($drc, $json) = run_program($dump, '--json', $plog);
        is($drc, 3, "$name: the dump shows the file and exits 3");
        my @subtypes = map { JSON::PP->new->decode($_)->{subtype_name} } split /\n/, $json;
        is($subtypes[-1], 'ESTYPE_CONTROL_ABORT', "$name: the abort marker last");
        is(scalar(grep { $_ eq 'ESTYPE_CONTROL_FOOTER' } @subtypes), 0, "$name: no footer");
        cmp_ok(scalar @subtypes, '>', 5, "$name: the entries written before the failure are there")
            if $name =~ /part way/;
    }
    my ($rc, undef, $e) = mine('mine', $log);
    is($rc, 64, 'no --plog: a usage error');
    ($rc, undef, $e) = mine('mine', '--plog', "$dir/x.plog", '--loop-prevention', 2, $log);
    is($rc, 64, '--loop-prevention 2: a usage error');
};

done_testing;
