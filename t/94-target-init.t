# tessmark target-init on a private PostgreSQL cluster (tools/pg_cluster.sh, destroyed at the end
# also when a test dies): the apply engine's objects, the replicated tables of the fixture
# writer's dictionary (and of a table added to the mirror whose names need quoting and whose
# columns have more types) with their columns and types as the target holds them, and the
# TSMKAPPLY_DICT_TABLES rows with their instantiation SCN; then what must stop it: a column type
# that cannot be created (nothing created), a target that already holds the objects (the
# target's error and the statement), a target that is not there, and wrong options.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmTarget ();

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
plan skip_all => "$writer is not built" unless -x $writer;
plan skip_all => 'DBI, DBD::SQLite and DBD::Pg are needed' unless eval { require DBI; require DBD::SQLite; require DBD::Pg; 1 };
plan skip_all => 'PostgreSQL server binaries are not installed' unless glob '/usr/lib/postgresql/*/bin/initdb';
require Orvane::Tessmark::ApplyEngine;
plan skip_all => 'this build has no target sessions' unless defined &Orvane::Tessmark::ApplyEngine::apply_target_logon;

my $dir = scratch_dir();

# The cluster, destroyed when the test ends however it ends; each apply user logs on to a
# database of its own, where its unqualified names go to the schema of its name; schemas for
# the replicated tables beside it.
my $cluster = TsmTarget::start_cluster("$dir/pg");
END { undef $cluster }
my $port = $cluster->port;
my ($rc, $err);
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }
my %SCHEMAS = (first => ['app'], second => ['tgt'], third => ['app']);
my %pg = map { $_ => $cluster->new_target($_, @{ $SCHEMAS{$_} })->{dbh} } sort keys %SCHEMAS;

# The mirror: the rows scenario's dictionary, and one more replicated table of user APP.
($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--sequence', 11, '--out', "$dir/rows.log",
                                 '--dictionary-json', "$dir/dict.json");
die "no dictionary: $err" if $rc;
($rc, undef, $err) = run_tessmark('dict-import', '--db', "$dir/mirror.db", "$dir/dict.json");
die "not imported: $err" if $rc;
my $OPEN = 562949953421312;
sub add_table {
    my ($db, $obj, $name, @cols) = @_;
    my $m = DBI->connect("dbi:SQLite:dbname=$db", '', '', { RaiseError => 1, PrintError => 0 });
    $m->do(q{insert into "TSMKOBJ$" ("OBJ_", "DATAOBJ_", "OWNER_", "NAME", "NAMESPACE", "TYPE_", "VALID_FROM_SCN",
             "VALID_TO_SCN", "MINE_ENABLED", "MINE_OUT", "MINE_INHERIT", "MINE_DDL") values (?, ?, 101, ?, 1, 2, 1000, ?,
             'Y', 'Y', 'Y', 'Y')}, undef, $obj, $obj, $name, $OPEN);
    my $i = 0;
    for my $c (@cols) {
        my ($cname, $type, $len, $prec, $scale, $null, $form, $spare3) = @$c;
        ++$i;
        $m->do(q{insert into "TSMKCOL$" ("OBJ_", "COL_", "SEGCOL_", "INTCOL_", "NAME", "TYPE_", "LENGTH", "PRECISION_",
                 "SCALE", "NULL_", "CHARSETFORM", "SPARE3", "VALID_FROM_SCN", "VALID_TO_SCN") values
                 (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1000, ?)}, undef, $obj, $i, $i, $i, $cname, $type, $len, $prec,
               $scale, $null, $form, $spare3, $OPEN);
    }
    $m->disconnect;
}
# name, type, length, precision, scale, not null, charset form, character length
add_table("$dir/mirror.db", 70100, 'Mixed Case',
          ['select', 2, 22, 9, 0, 1, 0, undef],         # a reserved word in lower case
          ['DATE', 12, 7, undef, undef, 0, 0, undef],    # a reserved word
          ['A#B', 96, 3, undef, undef, 0, 1, 3],         # not a plain identifier
          ['Quo"te', 180, 11, undef, 3, 0, 0, undef],    # an embedded quote
          ['NC', 96, 10, undef, undef, 0, 2, 5],
          ['R', 23, 16, undef, undef, 0, 0, undef],
          ['BD', 101, 8, undef, undef, 0, 0, undef],
          ['TZ', 181, 13, undef, 6, 0, 0, undef],
          ['N', 2, 22, undef, 0, 0, 0, undef]);

sub target { my ($role) = @_; return "$role\@pg:host=127.0.0.1 port=$port dbname=db_$role" }

# A table's columns as the target holds them: "name type[(size)] [not null]", in order.
sub columns_of {
    my ($role, $schema, $table) = @_;
    my $rows = $pg{$role}->selectall_arrayref(
        q{select column_name, data_type, character_maximum_length, numeric_precision, numeric_scale, datetime_precision,
                 is_nullable from information_schema.columns where table_schema = ? and table_name = ?
          order by ordinal_position}, undef, $schema, $table);
    return [map {
        my ($n, $t, $clen, $np, $ns, $dp, $nullable) = @$_;
        my $size = defined $clen ? "($clen)" : $t eq 'numeric' && defined $np ? "($np,$ns)"
                 : $t =~ /^timestamp/ ? "($dp)" : '';
        "$n $t$size" . ($nullable eq 'NO' ? ' not null' : '')
    } @$rows];
}

sub dict_rows {
    my ($role) = @_;
    return $pg{$role}->selectall_arrayref(qq{select source_object_id, coalesce(rename_schema_name, '-'), instantiation_scn,
                                            valid_from_scn, valid_to_scn from $role.tsmkapply_dict_tables order by 1});
}

# The replicated tables of the rows scenario (APP's, current; not EMP of HR, not the dropped
# OLD_STUFF, not T_OLD's former name) and the one added.
my @TABLES = ('Mixed Case', qw(CUSTOMERS DOCUMENTS EVENTS ORDERS ORDER_LINES PRODUCTS SALES T_NEW));
my @OBJECTS = (70006, 70008, 70009, 70010, 70013 .. 70018, 70100);    # SALES with its two partitions

subtest 'objects, tables and their rows, in the source owners\' schemas' => sub {
    my ($rc, $out, $err) = run_tessmark('target-init', '--target', target('first'), '--db', "$dir/mirror.db");
    is($rc, 0, 'exit 0') or diag($err);
    like($out, qr/^target-init: 6 objects of the apply engine created$/m, 'the objects');
    like($out, qr/^target-init: table APP\.Mixed Case created \(9 columns\)$/m, 'a table line');
    like($out, qr/^target-init: 9 tables, 11 TSMKAPPLY_DICT_TABLES rows with instantiation SCN 1$/m, 'the summary');

    my $own = $pg{first}->selectcol_arrayref(q{select table_name from information_schema.tables where table_schema = 'first'
                                        order by 1});
    is_deeply($own, [qw(tsmkapply tsmkapply_ddl_history tsmkapply_dict_tables tsmkapply_stats)],
              "the engine's tables in the apply user's schema");
    my %swap = map { ($_ => join '', map { /[A-Z]/ ? lc : uc } split //) } @TABLES;
    my $app = $pg{first}->selectcol_arrayref(q{select table_name from information_schema.tables where table_schema = 'app'
                                        order by 1});
    is_deeply([sort @$app], [sort values %swap], 'the replicated tables under their source names');
    is_deeply(columns_of('first', 'app', 'orders'),
              ['id numeric(10,0) not null', 'customer character varying(100)', 'note character varying(50)',
               'created timestamp without time zone(0)', 'doc text', 'picture bytea'],
              'NUMBER(10,0) NOT NULL, VARCHAR2 in bytes, NVARCHAR2 in characters, DATE, CLOB, BLOB');
    is_deeply(columns_of('first', 'app', 'sales'), ['id numeric not null', 'amount numeric(12,2)'], 'NUMBER, NUMBER(12,2)');
    is_deeply(columns_of('first', 'app', 'mIXED cASE'),
              ['SELECT numeric(9,0) not null', 'date timestamp without time zone(0)', 'a#b character(3)',
               'qUO"TE timestamp without time zone(3)', 'nc character(5)', 'r bytea', 'bd double precision',
               'tz timestamp with time zone(6)', 'n numeric(38,0)'],
              'quoted names, CHAR, NCHAR, TIMESTAMP(3), RAW, BINARY_DOUBLE, WITH TIME ZONE, NUMBER(*,0)');
    is_deeply(dict_rows('first'), [map { [$_, '-', 1, 0, $OPEN] } @OBJECTS],
              'a row per table and partition: own schema, instantiation SCN 1, valid throughout');
    is_deeply($pg{first}->selectcol_arrayref('select count(*) from first.tsmkapply'), [0], 'the progress table is empty');
};

subtest 'another schema and instantiation SCN' => sub {
    my ($rc, $out, $err) = run_tessmark('target-init', '--target', target('second'), '--db', "$dir/mirror.db",
                                        '--schema', 'tgt', '--instantiation-scn', '0123456789012');
    is($rc, 0, 'exit 0') or diag($err);
    like($out, qr/^target-init: table TGT\.ORDERS created \(6 columns\)$/m, 'the table in the schema given');
    is_deeply(dict_rows('second'), [map { [$_, 'TGT', 123456789012, 0, $OPEN] } @OBJECTS], 'the rows name it');
    is(scalar @{ columns_of('second', 'tgt', 'products') }, 12, 'a table there');
};

subtest 'what stops it' => sub {
    # A column type no table is created with: nothing is created.
    system('cp', "$dir/mirror.db", "$dir/bad.db") == 0 or die;
    add_table("$dir/bad.db", 70101, 'ODD', ['ID', 2, 22, undef, undef, 0, 0, undef], ['X', 58, 2000, undef, undef, 0, 0, undef]);
    my ($rc, undef, $err) = run_tessmark('target-init', '--target', target('third'), '--db', "$dir/bad.db");
    is($rc, 1, 'an unknown type: exit 1');
    like($err, qr/Table APP\.ODD, column X: type 58 has no column type here/, 'the table, column and type named');
    is_deeply($pg{third}->selectcol_arrayref(q{select count(*) from information_schema.tables
                                                where table_schema in ('third', 'app')}), [0], 'nothing created');

    ($rc, undef, $err) = run_tessmark('target-init', '--target', target('first'), '--db', "$dir/mirror.db");
    is($rc, 1, 'objects there already: exit 1');
    like($err, qr/The target refused a statement: ORA-\d+: .*\nCREATE TABLE TSMKAPPLY \(/, "the target's error and the statement");
    is(scalar @{ dict_rows('first') }, scalar @OBJECTS, 'the rows of the first run stay as they were');

    ($rc, undef, $err) = run_tessmark('target-init', '--target', 'first/secret@pg:host=127.0.0.1 port=1 dbname=tessmark',
                                      '--db', "$dir/mirror.db");
    is($rc, 1, 'no target there: exit 1');
    like($err, qr/Cannot log on to the target first\@pg:host=127\.0\.0\.1 port=1/, 'said so');
    unlike($err, qr/secret/, 'without the password');

    for my $case (['no --target', '--db', "$dir/mirror.db"],
                  ['no --db', '--target', target('first')],
                  ['a CONNECT without TNS', '--target', 'first', '--db', "$dir/mirror.db"],
                  ['instantiation SCN 0', '--target', target('first'), '--db', "$dir/mirror.db", '--instantiation-scn', 0],
                  ['an SCN that is no number', '--target', target('first'), '--db', "$dir/mirror.db", '--instantiation-scn', '1e5'],
                  ['an SCN beyond 64 bits', '--target', target('first'), '--db', "$dir/mirror.db", '--instantiation-scn',
                   '18446744073709551616'],
                  ['a schema that is no name', '--target', target('first'), '--db', "$dir/mirror.db", '--schema', 'a.b']) {
        my ($name, @args) = @$case;
        my ($rc) = run_tessmark('target-init', @args);
        is($rc, 64, "$name: usage error");
    }
};

subtest 'help' => sub {
    my ($rc, $out) = run_tessmark('help', 'target-init');
    is($rc, 0, 'exit 0');
    like($out, qr/^target-init --target CONNECT --db MIRROR \[--schema S\] \[--instantiation-scn SCN\]$/m, 'the synopsis');
    like($out, qr/default 1:\s+the tables are created empty/, 'why the default instantiation SCN is 1');
};

$_->disconnect for values %pg;
undef $cluster;
done_testing();
