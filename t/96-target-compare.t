# tools/target_compare.pl against a private PostgreSQL cluster (tools/pg_cluster.sh, destroyed at
# the end also when a test dies): the decoding of Oracle's NUMBER and DATE bytes; the fixture
# writer's rows that exist before the log (--initial-rows) seeded into tables made by tessmark
# target-init; the rows scenario's and a generated workload's committed changes carried out on
# the target by plain SQL of this test's own, which compare must find equal, also where a change
# without key columns leaves open which row it changed; then a changed value, a deleted row and
# an added row, each reported as such with exit 1; and wrong options and an unreachable target
# (exit 2).
use strict;
use warnings;
use Test::More;
use JSON::PP ();
use Encode ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib', 'tools/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmTarget ();
use TsmTargetCompare qw(decode_number canonical_number decode_date source_value read_json replicated_tables
                        target_table_name);

my $build = $ENV{TSM_BUILD_DIR} // 'build';
# The writer may come from another build than the engines (TSM_REDO_WRITER).
my $writer = $ENV{TSM_REDO_WRITER} // "$build/bin/tessmark-redo-writer";
plan skip_all => "$writer is not built" unless -x $writer;
plan skip_all => 'DBI and DBD::Pg are needed' unless eval { require DBI; require DBD::Pg; 1 };
plan skip_all => 'PostgreSQL server binaries are not installed' unless glob '/usr/lib/postgresql/*/bin/initdb';
require Orvane::Tessmark::ApplyEngine;
plan skip_all => 'this build has no target sessions' unless defined &Orvane::Tessmark::ApplyEngine::apply_target_logon;

subtest 'NUMBER and DATE bytes' => sub {
    for my $case (['80', '0'], ['c102', '1'], ['3e6466', '-1'], ['c202', '100'], ['c20b', '1000'],
                  ['c002', '0.01'], ['c10b', '10'], ['bf0b', '0.001'],
                  ['c210154c', '1520.75'], ['3e3b3366', '-42.5'], ['c30a646464', '99999.99'],
                  ['c20d22380c', '1233.5511'], ['3d5f654466', '-600.33'],
                  ['f302', '1' . '0' x 100], ['ff0b', '1' . '0' x 125], ['ff65', '~'], ['00', '-~'],
                  ['a80218', '0.' . '0' x 49 . '123'], ['8002', '0.' . '0' x 129 . '1'],
                  ['3e5c' . '02' x 19, '-9.' . '9' x 38]) {
        my ($hex, $want) = @$case;
        is(decode_number($hex), $want, "NUMBER $hex");
    }
    for my $case (['1600.00', '1600'], ['-0.50', '-0.5'], ['007', '7'], ['-0', '0'], ['+3.10', '3.1'], ['0.000', '0'],
                  ['.5', '0.5'], ['NaN', 'NaN']) {
        is(canonical_number($case->[0]), $case->[1], "numeric text $case->[0]");
    }
    for my $case (['77b4040c010101', '1980-04-12 00:00:00'], ['77a80704183c3c', '1968-07-04 23:59:59'],
                  ['78640101010101', '2000-01-01 00:00:00'], ['6e6e0c1f0d1e1f', '1010-12-31 12:29:30']) {
        is(decode_date($case->[0]), $case->[1], "DATE $case->[0]");
    }
    my %nv = (type => 1, form => 2);
    is(source_value(\%nv, '0410043b043804410430'), "\x{410}\x{43b}\x{438}\x{441}\x{430}", 'NVARCHAR2 from UTF-16BE');
    is(source_value({ type => 1, form => 1 }, 'c3a9'), "\x{e9}", 'VARCHAR2 from UTF-8');
    is(source_value({ type => 1, form => 1 }, ''), undef, 'an empty string is NULL');
    is(source_value({ type => 23, form => 0 }, 'DEAD'), 'dead', 'RAW as lower-case hex');
    is(source_value({ type => 96, form => 1 }, '4120202020'), 'A', 'CHAR without its padding');
};

my $dir = scratch_dir();

# The cluster, destroyed when the test ends however it ends. An apply user and database per
# source of changes: the scenario's tables in the owner's schema, the workload's in another one
# (target-init --schema).
my $cluster = TsmTarget::start_cluster("$dir/pg");
END { undef $cluster }
my $port = $cluster->port;
my ($rc, $err);
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }
my %SCHEMAS = (scen => 'app', work => 'tgt');
my (%pg, %dsn);
for my $role (sort keys %SCHEMAS) {
    my $t = $cluster->new_target($role, $SCHEMAS{$role});
    $dsn{$role} = $t->{dsn};
    $pg{$role} = $t->{dbh};
}

# The logs with their expected changes, initial rows and dictionary.
sub write_logs {
    my ($name, @args) = @_;
    my @files = ('--expected', "$dir/$name-expected.json", '--initial-rows', "$dir/$name-initial.json",
                 '--dictionary-json', "$dir/$name-dict.json");
    my ($rc, undef, $err) = run_program($writer, @args, '--out', "$dir/$name.log", @files);
    die "$name: the writer failed: $err" if $rc;
    return { map { $_ => read_json("$dir/$name-$_.json") } qw(expected initial dict) };
}
my $scen = write_logs('scen', '--scenario', 'rows', '--threads', 2);
# Values that fit their columns, and no updates of EVENTS (no key columns: an update logs only the
# columns it changes, which would leave open which row it meant).
my $work = write_logs('work', '--workload', 'rows', '--fit-types', '--size-mb', 1, '--seed', 7);
my @work_events = grep { $_->{table} eq 'EVENTS' } @{ $work->{expected}{changes} };

subtest 'the writer\'s rows that exist before the log' => sub {
    my %per_table;
    ++$per_table{"$_->{owner}.$_->{table}"} for @{ $scen->{initial}{rows} };
    is_deeply(\%per_table, { 'APP.CUSTOMERS' => 5, 'APP.ORDER_LINES' => 2, 'APP.PRODUCTS' => 3, 'APP.EVENTS' => 2,
                             'APP.DOCUMENTS' => 1 }, 'the scenario\'s rows, per table');
    my $tables = replicated_tables($scen->{dict});
    my @incomplete = grep {
        my $t = $tables->{"$_->{owner}.$_->{table}"};
        !$t || $_->{obj_id} != $t->{obj} || join(',', map { $_->[0] } @{ $_->{columns} }) ne join(',', map { $_->{col} } @{ $t->{columns} })
    } @{ $scen->{initial}{rows} };
    is(scalar @incomplete, 0, 'each row names its table\'s object and lists every column in order');
    my ($customer2) = grep { $_->{table} eq 'CUSTOMERS' && $_->{columns}[0][1] eq 'c103' } @{ $scen->{initial}{rows} };
    my %cols = map { $_->{col} => $_ } @{ $tables->{'APP.CUSTOMERS'}{columns} };
    is_deeply([map { source_value($cols{ $_->[0] }, $_->[1]) } @{ $customer2->{columns} }],
              [2, 'Bob Stone', 'Bob', 'Oslo', '1975-11-30 08:15:00', 0, 'A'], 'a row\'s values as the scenario placed them');
    my ($customer4) = grep { $_->{table} eq 'CUSTOMERS' && $_->{columns}[0][1] eq 'c105' } @{ $scen->{initial}{rows} };
    is_deeply([map { $_->[1] } @{ $customer4->{columns} }[2, 4]], [undef, undef], 'NULLs as null');
    is_deeply($work->{initial}{rows}, [], 'the workload starts from empty tables');
    my ($rc, undef, $err) = run_program($writer, '--scenario', 'transactions', '--out', "$dir/t.log", '--initial-rows',
                                        "$dir/t.json");
    is($rc, 2, 'no initial rows for the transactions scenario');
    like($err, qr/--initial-rows needs --scenario rows or --workload rows/, 'said so');
    ok(!-e "$dir/t.json", 'nothing written');
};

($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/mirror.db", "$dir/scen-dict.json");
die "not imported: $err" if $rc;
for my $role (sort keys %SCHEMAS) {
    my @schema = $role eq 'work' ? ('--schema', $SCHEMAS{$role}) : ();
    ($rc, undef, $err) = run_tessmark('target-init', '--target', "$role\@pg:host=127.0.0.1 port=$port dbname=db_$role",
                                      '--db', "$dir/mirror.db", @schema);
    die "target-init for $role: $err" if $rc;
}

sub compare {
    my ($role, @more) = @_;
    my $name = $role;
    my ($rc, $out, $err) = run_program($^X, 'tools/target_compare.pl', '--expected', "$dir/$name-expected.json",
                                       '--initial-rows', "$dir/$name-initial.json", '--dictionary-json',
                                       "$dir/$name-dict.json", '--dsn', $dsn{$role}, '--user', 'tessmark',
                                       ($role eq 'work' ? ('--schema', $SCHEMAS{$role}) : ()), @more);
    return ($rc, Encode::decode('UTF-8', $out), $err);
}

# The changes carried out by plain SQL: an insert with the values given, an update or delete on
# one row whose key columns (else the old values given) match. Returns the changes that found
# no row.
sub apply_as_sql {
    my ($dbh, $schema, $tables, $changes) = @_;
    my @missed;
    my $q = sub { $dbh->quote_identifier(target_table_name($_[0])) };
    $dbh->begin_work;
    my $n = 0;
    for my $c (@$changes) {
        ++$n;
        my $t = $tables->{"$c->{owner}.$c->{table}"} or die "no table $c->{owner}.$c->{table}";
        my %col = map { $_->{col} => $_ } @{ $t->{columns} };
        my $name = $q->($schema // $c->{owner}) . '.' . $q->($c->{table});
        my $bind = sub { my ($col) = @_; $col->{type} == 23 ? "decode(?, 'hex')" : '?' };
        if ($c->{operation} eq 'insert') {
            my @given = grep { defined $_->[1] } @{ $c->{new} };
            $dbh->do(sprintf('insert into %s (%s) values (%s)', $name, join(', ', map { $q->($col{ $_->[0] }{name}) } @given),
                             join(', ', map { $bind->($col{ $_->[0] }) } @given)),
                     undef, map { source_value($col{ $_->[0] }, $_->[1]) } @given);
            next;
        }
        my @match = @{ @{ $c->{key} } ? $c->{key} : $c->{old} };
        my $where = join ' and ', map {
            defined $_->[1] ? $q->($col{ $_->[0] }{name}) . ' = ' . $bind->($col{ $_->[0] }) : $q->($col{ $_->[0] }{name}) . ' is null'
        } @match;
        my @where_values = map { source_value($col{ $_->[0] }, $_->[1]) } grep { defined $_->[1] } @match;
        my $one = "ctid = (select ctid from $name where $where limit 1)";
        my $done;
        if ($c->{operation} eq 'delete') {
            $done = $dbh->do("delete from $name where $one", undef, @where_values);
        } else {
            my @set = @{ $c->{new} };
            $done = $dbh->do(sprintf('update %s set %s where %s', $name,
                                     join(', ', map { $q->($col{ $_->[0] }{name}) . ' = ' . $bind->($col{ $_->[0] }) } @set),
                                     $one),
                             undef, (map { source_value($col{ $_->[0] }, $_->[1]) } @set), @where_values);
        }
        push @missed, "change $n ($c->{operation} $c->{table})" if $done != 1;
    }
    $dbh->commit;
    return @missed;
}

my $scen_tables = replicated_tables($scen->{dict});
my @TABLES = sort keys %$scen_tables;

subtest 'seeding' => sub {
    my ($rc, $out, $err) = run_program($^X, 'tools/target_compare.pl', '--seed', '--initial-rows', "$dir/scen-initial.json",
                                       '--dictionary-json', "$dir/scen-dict.json", '--dsn', $dsn{scen}, '--user', 'tessmark');
    is($rc, 0, 'exit 0') or diag($err);
    like($out, qr/^APP\.CUSTOMERS: 5 rows inserted$/m, 'a line per table');
    like($out, qr/^seeded 13 rows$/m, 'and the sum');
    is_deeply($pg{scen}->selectall_arrayref(q{select id, name, name_nat, city, born, balance, status from app.customers
                                                where id in (3, 4) order by id}),
              [[3, 'Chen Wei', "\x{9648}\x{4f1f}", 'Taipei', '1990-01-01 00:00:00', '-42.50', 'B'],
               [4, 'Dora Ruiz', undef, 'Quito', undef, '310.00', 'A']],
              'the values as the target holds them');
    is_deeply($pg{scen}->selectcol_arrayref(q{select length(body1) from app.documents}), [400], 'a long text');

    ($rc, $out, $err) = run_program($^X, 'tools/target_compare.pl', '--seed', '--initial-rows', "$dir/work-initial.json",
                                    '--dictionary-json', "$dir/work-dict.json", '--dsn', $dsn{work}, '--user', 'tessmark',
                                    '--schema', 'tgt');
    is($rc, 0, 'the workload: exit 0') or diag($err);
    like($out, qr/^seeded 0 rows$/m, 'nothing to seed');

    # Before the changes the target is the source as it was: the changes' rows missing.
    ($rc, $out) = compare('scen');
    is($rc, 1, 'seeded only: exit 1');
    like($out, qr/^APP\.ORDER_LINES: 6 rows expected, 2 on the target: 5 missing, 1 unexpected$/m, 'rows missing')
        or diag($out);
};

subtest 'the scenario carried out' => sub {
    my @missed = apply_as_sql($pg{scen}, undef, $scen_tables, $scen->{expected}{changes});
    is_deeply(\@missed, [], 'every change found its row');
    my ($rc, $out, $err) = compare('scen');
    is($rc, 0, 'exit 0') or diag($out, $err);
    my %count = ('APP.CUSTOMERS' => 7, 'APP.DOCUMENTS' => 2, 'APP.EVENTS' => 3, 'APP.ORDER_LINES' => 6, 'APP.PRODUCTS' => 3);
    for my $t (@TABLES) {
        my $n = $count{$t} // 0;
        like($out, qr/^\Q$t\E: $n rows?, equal/m, "$t: $n rows");
    }
    like($out, qr/^APP\.EVENTS: 3 rows, equal \(1 change without a key matched several rows; 1 group of rows left open\)$/m,
         'the update of EVENTS 2 (only NULL columns logged) might have been that of EVENTS 1');
    like($out, qr/^all 8 tables equal$/m, 'the summary');

    # Where T9's NOTE and HANDLED are: on either row that had them NULL, as likely a source.
    my $events = $pg{scen}->selectall_arrayref(q{select event_id, note, handled from app.events order by 1});
    my ($set) = grep { defined $_->[1] && $_->[0] != 3 } @$events or die 'no updated event';
    my ($s, $o) = ($set->[0], $set->[0] == 1 ? 2 : 1);
    my @t9 = @$set[1, 2];
    my @e3 = @{ $events->[2] }[1, 2];
    # name, rows that differ, where T9's values are
    for my $case (['the other row', 0, $o => \@t9],
                  ['both rows: no source did that', 1, $s => \@t9, $o => \@t9],
                  ['EVENTS 3, whose NOTE was not NULL', 2, 3 => \@t9],
                  ['as the changes were carried out', 0, $s => \@t9]) {
        my ($name, $differ, %at) = @$case;
        my $want = $differ ? 1 : 0;
        $at{3} //= \@e3;
        $pg{scen}->do(q{update app.events set note = ?, handled = ? where event_id = ?}, undef, @{ $at{$_} // [undef, undef] }, $_)
            for 1 .. 3;
        my ($rc, $out) = compare('scen');
        is($rc, $want, "T9's values on $name: exit $want") or diag($out);
        like($out, qr/^APP\.EVENTS: 3 rows expected, 3 on the target: $differ changed \(/m, "$differ rows differ") if $differ;
    }
};

subtest 'what differs' => sub {
    $pg{scen}->do(q{update app.customers set city = 'Rome' where id = 1});
    $pg{scen}->do(q{delete from app.order_lines where order_id = 2000 and line_no = 1});
    $pg{scen}->do(q{insert into app.products (id, code, name, price) values (99, 'P-099', 'Extra', 1.5)});
    my ($rc, $out, $err) = compare('scen');
    is($rc, 1, 'exit 1') or diag($err);
    like($out, qr/^APP\.CUSTOMERS: 7 rows expected, 7 on the target: 1 changed$/m, 'a changed row');
    like($out, qr/^  changed: \('1', 'Alice Martin', '\x{410}\x{43b}\x{438}\x{441}\x{430}', 'Paris', '1980-04-12 00:00:00', '1600', 'A'\): CITY 'Rome' on the target, expected 'Paris'$/m,
         'the row as expected and the value that differs');
    like($out, qr/^APP\.ORDER_LINES: 6 rows expected, 5 on the target: 1 missing$/m, 'a missing row');
    like($out, qr/^  missing: \('2000', '1', 'SPROCKET', '12', '3\.75'\)$/m, 'the row missing');
    like($out, qr/^APP\.PRODUCTS: 3 rows expected, 4 on the target: 1 unexpected$/m, 'an added row');
    like($out, qr/^  unexpected: \('99', 'P-099', 'Extra', NULL, NULL, '1\.5', NULL(, NULL){5}\)$/m, 'the row added');
    like($out, qr/^APP\.EVENTS: 3 rows, equal/m, 'the other tables equal');
    like($out, qr/^3 of 8 tables differ$/m, 'the summary');

    # More rows differing than are shown.
    $pg{scen}->do(q{insert into app.products (id) select g from generate_series(100, 104) g});
    ($rc, $out) = compare('scen', '--examples', 2);
    like($out, qr/^APP\.PRODUCTS: 3 rows expected, 9 on the target: 6 unexpected\n(  unexpected: .*\n){2}  \.\.\. 4 more unexpected$/m,
         'two examples and the count of the rest');
};

subtest 'a generated workload in another schema' => sub {
    my @missed = apply_as_sql($pg{work}, 'TGT', replicated_tables($work->{dict}), $work->{expected}{changes});
    is_deeply(\@missed, [], 'every change found its row');
    my ($rc, $out, $err) = compare('work');
    is($rc, 0, 'exit 0') or diag($out, $err);
    my ($customers) = $pg{work}->selectrow_array('select count(*) from tgt.customers');
    ok($customers > 100, "$customers customers");
    like($out, qr/^APP\.CUSTOMERS: $customers rows, equal$/m, 'the rows of a table');
    like($out, qr/^APP\.EVENTS: \d+ rows, equal$/m, 'EVENTS, with inserts and deletes only');
    like($out, qr/^all 8 tables equal$/m, 'the summary');
    ok(@work_events > 100, 'EVENTS had changes: ' . scalar @work_events);

    $pg{work}->do('delete from tgt.documents where ctid = (select min(ctid) from tgt.documents)');
    ($rc, $out) = compare('work');
    is($rc, 1, 'a row deleted: exit 1');
    like($out, qr/^APP\.DOCUMENTS: (\d+) rows expected, \d+ on the target: 1 missing$/m, 'found');
};

subtest 'wrong options and targets' => sub {
    my @files = ('--initial-rows', "$dir/scen-initial.json", '--dictionary-json', "$dir/scen-dict.json");
    for my $case (['no --dsn', '--expected', "$dir/scen-expected.json", @files],
                  ['no --expected for a compare', @files, '--dsn', $dsn{scen}],
                  ['--seed and --compare', '--seed', '--compare', @files, '--dsn', $dsn{scen}],
                  ['an unknown option', '--expected', "$dir/scen-expected.json", @files, '--dsn', $dsn{scen}, '--bogus'],
                  ['a file that is not there', '--expected', "$dir/none.json", @files, '--dsn', $dsn{scen}],
                  ['a schema that is no name', '--expected', "$dir/scen-expected.json", @files, '--dsn', $dsn{scen},
                   '--schema', 'a.b']) {
        my ($name, @args) = @$case;
        my ($rc) = run_program($^X, 'tools/target_compare.pl', @args);
        is($rc, 2, "$name: exit 2");
    }
    my ($rc, undef, $err) = run_program($^X, 'tools/target_compare.pl', '--expected', "$dir/scen-expected.json", @files,
                                        '--dsn', 'dbi:Pg:host=127.0.0.1;port=1;dbname=x', '--user', 'tessmark');
    is($rc, 2, 'no target there: exit 2');
    like($err, qr/cannot connect to dbi:Pg:host=127\.0\.0\.1;port=1/, 'said so');
    ($rc, undef, $err) = run_program($^X, 'tools/target_compare.pl', '--expected', "$dir/scen-expected.json", @files,
                                     '--dsn', $dsn{scen}, '--user', 'tessmark', '--schema', 'nowhere');
    is($rc, 2, 'tables that are not there: exit 2');
    like($err, qr/cannot read the target: .*nowhere/, 'said so');
};

$_->disconnect for values %pg;
undef $cluster;
done_testing();
