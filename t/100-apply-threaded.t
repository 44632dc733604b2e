# Threaded apply: the same PLOG applied serially, threaded on 2 and 4 sessions and through the
# host driver leaves identical targets (rows, progress row, per-table counts of applied changes),
# each equal to the workload's source state; a second threaded run applies nothing.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(run_program run_tessmark);
use TsmTarget qw(start_apply_tests table_contents);

my ($writer, $dir, $cluster) = start_apply_tests();

my @cases = (
    ['many small transactions, rollbacks and rollbacks to a savepoint', ['--size-mb', 2, '--rollbacks', '--concurrent', 12]],
    ['two redo threads, long transactions across log switches',
     ['--size-mb', 1, '--threads', 2, '--long-changes', 40, '--log-mb', 1, '--lwn-disorder']],
);
my @modes = (
    ['serial',    '--sessions', 1],
    ['threaded2', '--threaded', '--sessions', 2],
    ['threaded4', '--threaded', '--sessions', 4],
    ['host',      '--driver', 'host'],
);

my $n = 0;
for my $case (@cases) {
    my ($title, $options) = @$case;
    subtest $title => sub {
        my $c = "$dir/case" . ++$n;
        mkdir $_ or die "$_: $!" for $c, "$c/logs";
        my ($rc, undef, $err) = run_program($writer, '--workload', 'rows', '--fit-types', @$options, '--out',
                                            "$c/logs/redo_%t_%s.log", '--expected', "$c/expected.json",
                                            '--initial-rows', "$c/initial.json", '--dictionary-json', "$c/dict.json");
        is($rc, 0, 'workload written') or return diag($err);
        ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$c/mirror.db", "$c/dict.json");
        is($rc, 0, 'dictionary imported') or return diag($err);
        ($rc, undef, $err) = run_tessmark('mine', '--plog', "$c/mined.plog", '--dict-db', "$c/mirror.db", sort glob "$c/logs/*");
        is($rc, 0, 'mined') or return diag($err);

        my %state;
        for my $mode (@modes) {
            my ($name, @how) = @$mode;
            my $schema = "c${n}_$name";
            my $target = $cluster->new_target($schema, 'app');
            ($rc, undef, $err) = run_tessmark('target-init', '--target', $target->{connect}, '--db', "$c/mirror.db");
            is($rc, 0, "$name: target prepared") or return diag($err);
            ($rc, my $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", @how,
                                                "$c/mined.plog");
            is($rc, 0, "$name: applied") or return diag($err);
            is($err, '', "$name: without warnings");
            my ($crc, $cout, $cerr) = run_program($^X, 'tools/target_compare.pl', '--expected', "$c/expected.json",
                                                  '--initial-rows', "$c/initial.json", '--dictionary-json',
                                                  "$c/dict.json", '--dsn', $target->{dsn}, '--user', 'tessmark');
            is($crc, 0, "$name: the target equals the source state") or diag($cout, $cerr);
            my $dbh = $target->{dbh};
            my ($applied) = $out =~ /^apply: (\d+ rows applied: [^;]*; \d+ conflicts)/m;
            $state{$name} = {
                rows     => table_contents($dbh, 'app'),
                progress => join(' ', $dbh->selectrow_array("select current_scn, last_xid from $schema.tsmkapply")),
                stats    => join(',', map { join ':', @$_ } @{ $dbh->selectall_arrayref(
                                "select object_id, threadid, lcr_count, conflict_count from $schema.tsmkapply_stats order by 1, 2") }),
                applied  => $applied,
            };
            if ($name eq 'threaded4') {
                ($rc, $out, $err) = run_tessmark('apply', '--target', $target->{connect}, '--db', "$c/mirror.db", @how,
                                                 "$c/mined.plog");
                is($rc, 0, 'a second threaded run') or diag($err);
                like($out, qr/^apply: 0 transactions committed/m, 'applies nothing') or diag($out);
                is(table_contents($dbh, 'app'), $state{$name}{rows}, 'and leaves the target as it was');
            }
            $dbh->disconnect;
        }
        ok(length $state{serial}{rows}, 'the workload leaves rows');
        for my $name (map { $_->[0] } @modes[1 .. $#modes]) {
            for my $what (qw(rows progress stats applied)) {
                is($state{$name}{$what}, $state{serial}{$what}, "$name and serial: the same $what");
            }
        }
    };
}

done_testing;
