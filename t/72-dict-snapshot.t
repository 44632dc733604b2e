# The mirror filled from a dictionary snapshot (the source's own dictionary tables at one SCN):
# the fields land in the right mirror columns, the real 23ai snapshot loads into the engine and
# names the table of the real logs' insert with its columns, and a snapshot wrong anywhere is
# refused whole, naming the array, the row and the field.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir write_file run_tessmark);

BEGIN {
    for my $module (qw(DBI DBD::SQLite)) {
        plan skip_all => "$module is not installed" unless eval "require $module; 1";
    }
}
use JSON::PP ();
use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::Dictionary;

my $REAL = '../shared/realdata/oracle-free-23/dictionary-snapshot-scn-2266634.json';
my $OPEN = Orvane::Tessmark::Dictionary::OPEN_SCN;

sub object_name { Orvane::Tessmark::MineEngine::mine_dictionary_object_name_Perl(@_) }
sub column_name { Orvane::Tessmark::MineEngine::mine_dictionary_column_Perl(@_) }

# The mirror's rows of TABLE where WHERE holds, as hashes.
sub mirror_rows {
    my ($dbh, $table, $where) = @_;
    return $dbh->selectall_arrayref(qq{select * from "$table" where $where order by 1, 2}, { Slice => {} });
}

# A small snapshot: SYS with OBJ$, the replicated user APP with table T (its columns stored out
# of declaration order, and a hidden column outside the row) and T's index, the unreplicated user
# HR with table H.
sub small_snapshot {
    my $col = sub {
        my ($obj, $col, $segcol, $intcol, $name, %f) = @_;
        return { obj => $obj, col => $col, 'seg-col' => $segcol, 'int-col' => $intcol, name => $name, type => 2,
                 length => 22, precision => -1, scale => -1, 'charset-form' => 0, 'charset-id' => 0, null => 0,
                 property => [0, 0], %f };
    };
    return {
        scn => 5000, 'db-id' => 3000000000, context => 'SRCDB', database => 'LABEL', users => ['APP'],
        'nls-character-set' => 'AL32UTF8', 'nls-nchar-character-set' => 'AL16UTF16',
        'sys-user' => [{ user => 0, name => 'SYS' }, { user => 100, name => 'APP' }, { user => 101, name => 'HR' }],
        'sys-obj'  => [
            { obj => 18,    'data-obj' => 18,    owner => 0,   name => 'OBJ$', type => 2 },
            { obj => 70000, 'data-obj' => 70005, owner => 100, name => 'T',    type => 2 },
            { obj => 70001, 'data-obj' => 70001, owner => 100, name => 'T_PK', type => 1 },
            { obj => 70002, 'data-obj' => 70002, owner => 101, name => 'H',    type => 2 },
        ],
        'sys-tab'  => [
            { obj => 18,    'data-obj' => 18,    ts => 0, 'clu-cols' => 0, property => [0, 0] },
            # Bit 63 of the low half set and a high half: what is left must still be an integer.
            { obj => 70000, 'data-obj' => 70005, ts => 4, 'clu-cols' => 0, property => [9223372036854775809, 1] },
            { obj => 70002, 'data-obj' => 70002, ts => 4, 'clu-cols' => 0, property => [0, 0] },
        ],
        'sys-col'  => [
            $col->(18, 1, 1, 1, 'OBJ#'),
            $col->(70000, 1, 2, 1, 'A', null => 1),
            $col->(70000, 2, 1, 2, 'B', type => 1, length => 30, 'charset-form' => 1, 'charset-id' => 873),
            $col->(70000, 0, 0, 3, 'SYS_NC00003$', property => [65832, 0]),
            $col->(70002, 1, 1, 1, 'X'),
        ],
    };
}

subtest 'snapshot fields in the mirror columns' => sub {
    my $dbh = Orvane::Tessmark::Dictionary::open_mirror(scratch_dir() . '/small.db');
    # Rows of another dictionary, which the snapshot replaces everywhere.
    Orvane::Tessmark::Dictionary::import_rows($dbh, {
        'TSMKIND$' => [{ OBJ_ => 9, BO_ => 8, TYPE_ => 1 }], 'TSMKUSER$' => [{ USER_ => 9, NAME => 'OLD' }] });
    my $count = Orvane::Tessmark::Dictionary::import_snapshot($dbh, small_snapshot());
    is_deeply($count, { 'TSMKUSER$' => 3, 'TSMKOBJ$' => 4, 'TSMKTAB$' => 3, 'TSMKCOL$' => 5, 'TSMKIND$' => 0,
                        'TSMKV_$DATABASE' => 1 }, 'every mirror table replaced');

    my %validity = (VALID_FROM_SCN => 5000, VALID_TO_SCN => $OPEN);
    my @objects = map { [@$_{qw(OBJ_ DATAOBJ_ OWNER_ NAME NAMESPACE TYPE_ MINE_ENABLED MINE_OUT MINE_INHERIT MINE_DDL)}] }
        @{ mirror_rows($dbh, 'TSMKOBJ$', '1=1') };
    is_deeply(\@objects, [
        [18,    18,    0,   'OBJ$', 1, 2, qw(Y N N N)],  # a mirrored system table: mined, not written
        [70000, 70005, 100, 'T',    1, 2, qw(Y Y Y Y)],  # a replicated schema's table
        [70001, 70001, 100, 'T_PK', 4, 1, qw(Y Y Y Y)],  # an index: namespace 4
        [70002, 70002, 101, 'H',    1, 2, qw(N N N N)],
    ], 'objects: ids, owner, namespace, type, replication flags');

    my ($t) = @{ mirror_rows($dbh, 'TSMKTAB$', 'obj_ = 70000') };
    is_deeply([@$t{qw(DATAOBJ_ TS_ COLS PROPERTY VALID_FROM_SCN VALID_TO_SCN)}],
              [70005, 4, 2, -9223372036854775807, 5000, $OPEN],
              'table: data object, tablespace, columns without the hidden one, the low 64 property bits');

    my @columns = map { [@$_{qw(COL_ SEGCOL_ INTCOL_ NAME NULL_ CHARSETFORM LENGTH SEGCOLLENGTH)}] }
        @{ mirror_rows($dbh, 'TSMKCOL$', 'obj_ = 70000') };
    is_deeply(\@columns, [[0, 0, 3, 'SYS_NC00003$', 0, 0, 22, 22], [1, 2, 1, 'A', 1, 0, 22, 22],
                          [2, 1, 2, 'B', 0, 1, 30, 30]], 'columns: column, segment and internal numbers apart');

    my ($user) = @{ mirror_rows($dbh, 'TSMKUSER$', "name = 'APP'") };
    is_deeply([@$user{qw(USER_ TYPE_ MINE_ENABLED MINE_OUT MINE_PLSQL VALID_FROM_SCN VALID_TO_SCN)}],
              [100, 1, 'Y', 'Y', 'N', 5000, $OPEN], 'a replicated user');
    is_deeply(mirror_rows($dbh, 'TSMKV_$DATABASE', '1=1'),
              [{ DBID => 3000000000, NAME => 'SRCDB', %validity, map({ $_ => 'N' } qw(MINE_ENABLED MINE_OUT MINE_INHERIT MINE_DDL)),
                 QCF_ID => undef, MINE_PROCESS_NAME => undef }],
              'the database: its id above 2^31 and its own name, not the snapshot\'s label');

    # The engine reads the stored row, not its declaration: redo numbers columns by segment.
    my $r = Orvane::Tessmark::Dictionary::load($dbh, pair => 0);
    is($r->{dictionary_scn}, '5000', 'dictionary SCN: the snapshot\'s');
    is(object_name(70000, 5000), 'APP.T', 'T by its object id');
    is(object_name(70000, 4999), undef, 'unknown before the snapshot');
    is(column_name(70000, 1, 5000), 'B VARCHAR2', 'segment column 1 is B');
    is(column_name(70000, 2, 5000), 'A NUMBER', 'segment column 2 is A');
};

subtest 'precision, scale and character length' => sub {
    my $dbh = Orvane::Tessmark::Dictionary::open_mirror(scratch_dir() . '/types.db');
    my @cases = (
        # [what, snapshot fields, PRECISION_, SCALE, SPARE3]
        ['NUMBER',              { type => 2, precision => -1, scale => -1 },                 undef, undef, undef],
        ['NUMBER(10,-1)',       { type => 2, precision => 10, scale => -1 },                 10,    -1,    undef],
        ['NUMBER(*,0)',         { type => 2, precision => -1, scale => 0 },                  undef, 0,     undef],
        ['TIMESTAMP(6)',        { type => 180, length => 11, precision => -1, scale => 6 },  undef, 6,     undef],
        ['VARCHAR2(30 BYTE)',   { type => 1, length => 30, 'charset-form' => 1 },            undef, undef, 30],
        ['VARCHAR2(10 CHAR)',   { type => 1, length => 40, 'charset-form' => 1, property => [0x800000, 0] },
                                                                                             undef, undef, undef],
        ['NVARCHAR2(20)',       { type => 1, length => 40, 'charset-form' => 2 },            undef, undef, 20],
        ['NCHAR(5)',            { type => 96, length => 10, 'charset-form' => 2 },           undef, undef, 5],
    );
    my $snapshot = small_snapshot();
    my $n = 0;
    $snapshot->{'sys-col'} = [map {
        ++$n;
        +{ obj => 70000, col => $n, 'seg-col' => $n, 'int-col' => $n, name => $_->[0], length => 22,
           precision => -1, scale => -1, 'charset-form' => 0, null => 0, property => [0, 0], %{ $_->[1] } }
    } @cases];
    Orvane::Tessmark::Dictionary::import_snapshot($dbh, $snapshot);
    my %row = map { $_->{NAME} => $_ } @{ mirror_rows($dbh, 'TSMKCOL$', '1=1') };
    for my $c (@cases) {
        my ($what, undef, @want) = @$c;
        is_deeply([@{ $row{$what} }{qw(PRECISION_ SCALE SPARE3)}], \@want, $what);
    }
};

SKIP: {
    skip "no real snapshot at $REAL", 1 unless -f $REAL;

    subtest 'the real snapshot of the 23ai logs' => sub {
        my $db = scratch_dir() . '/real.db';
        my %expected = ('TSMKUSER$' => 3, 'TSMKOBJ$' => 21, 'TSMKTAB$' => 20, 'TSMKCOL$' => 411, 'TSMKIND$' => 0,
                        'TSMKV_$DATABASE' => 1);
        my $dbh = Orvane::Tessmark::Dictionary::open_mirror($db);
        is_deeply(Orvane::Tessmark::Dictionary::import_snapshot_file($dbh, $REAL), \%expected, 'rows per mirror table');

        # OLR_TEST.TEST_CDC is object 72726 (its data object id too); the logs' insert into it
        # commits at SCN 2267707, after the snapshot's SCN 2266634.
        my $r = Orvane::Tessmark::Dictionary::load($dbh, pair => 0);
        is($r->{dictionary_scn}, '2266634', 'dictionary SCN');
        is_deeply($r->{records}, { tables => 20, columns => 411, users => 3, objects => 21, database => 1, indexes => 0 },
                  'records per kind');
        is(object_name(72726, 2267707), 'OLR_TEST.TEST_CDC', 'the insert\'s table');
        is(object_name(72726, 2266633), undef, 'not known before the snapshot');
        is(column_name(72726, 1, 2267707), 'ID NUMBER', 'column 1');
        is(column_name(72726, 2, 2267707), 'NAME VARCHAR2', 'column 2');
        is(column_name(72726, 3, 2267707), undef, 'no column 3');
        is_deeply([map { [@$_{qw(NAME NULL_ LENGTH CHARSETFORM SPARE3 MINE_ENABLED MINE_OUT)}] }
                   @{ mirror_rows($dbh, 'TSMKCOL$', 'obj_ = 72726') }],
                  [['ID', 1, 22, 0, undef, 'Y', 'Y'], ['NAME', 0, 100, 1, 100, 'Y', 'Y']],
                  'ID is NOT NULL, NAME a 100-byte VARCHAR2; both replicated');
        is_deeply([@{ mirror_rows($dbh, 'TSMKV_$DATABASE', '1=1')->[0] }{qw(DBID NAME)}], [1385559638, 'FREE'],
                  'the database');
        $dbh->disconnect;

        my ($rc, $out, $err) = run_tessmark('dict-import', '--db', scratch_dir() . '/command.db', $REAL);
        is($rc, 0, 'dict-import takes the snapshot') or diag($err);
        is($out, join('', map { "$_: $expected{$_} rows\n" } sort keys %expected), 'and counts the rows per table');
        ($rc, $out, $err) = run_tessmark('dict-load', '--db', scratch_dir() . '/command.db', '--no-pair');
        is($rc, 0, 'dict-load --no-pair loads it') or diag($err);
        is($out, "tables: 20\ncolumns: 411\nusers: 3\nobjects: 21\ndatabase: 1\nindexes: 0\n"
                 . "dictionary SCN: 2266634\npaired: none\n", 'with its records');
        # The source has no mirror schema: the system tables have nothing to pair with.
        ($rc, undef, $err) = run_tessmark('dict-load', '--db', scratch_dir() . '/command.db');
        is($rc, 1, 'pairing fails');
        like($err, qr/-6144: Could not find dictionary table in TSM schema/, 'for want of the mirror tables');
    };
}

subtest 'a malformed snapshot is refused whole' => sub {
    my $dbh = Orvane::Tessmark::Dictionary::open_mirror(scratch_dir() . '/refused.db');
    Orvane::Tessmark::Dictionary::import_rows($dbh, { 'TSMKUSER$' => [{ USER_ => 1, NAME => 'KEPT' }] });
    my @cases = (
        [sub { delete $_[0]{'sys-col'} },                      qr/^sys-col: missing, expected a list of rows$/],
        [sub { $_[0]{'sys-obj'} = {} },                        qr/^sys-obj: expected a list of rows, not \{\}$/],
        [sub { $_[0]{'sys-tab'}[2] = 5 },                      qr/^sys-tab row 2: expected an object of fields, not 5$/],
        [sub { delete $_[0]{'sys-obj'}[1]{obj} },              qr/^sys-obj row 1: obj is missing$/],
        [sub { $_[0]{'sys-user'}[2]{user} = undef },           qr/^sys-user row 2: user is missing$/],
        [sub { $_[0]{'sys-col'}[4]{'seg-col'} = '1' },         qr/^sys-col row 4: seg-col must be a whole number of at most 32 bits, not "1"$/],
        [sub { $_[0]{'sys-col'}[1]{length} = 1.5 },            qr/^sys-col row 1: length must be a whole number .*, not 1\.5$/],
        [sub { $_[0]{'sys-obj'}[3]{owner} = 4294967296 },      qr/^sys-obj row 3: owner must be a whole number of at most 32 bits, not 4294967296$/],
        [sub { $_[0]{'sys-user'}[1]{name} = 7 },               qr/^sys-user row 1: name must be a text, not 7$/],
        [sub { $_[0]{'sys-tab'}[0]{property} = [1] },          qr/^sys-tab row 0: property must be a pair \[low, high\] of unsigned 64-bit numbers, not \[1\]$/],
        [sub { $_[0]{'sys-col'}[0]{property} = [-1, 0] },      qr/^sys-col row 0: property must be a pair .*, not \[-1,0\]$/],
        [sub { $_[0]{'sys-tab'}[1]{property} = 5 },            qr/^sys-tab row 1: property must be a pair .*, not 5$/],
        [sub { push @{ $_[0]{'sys-col'} }, { %{ $_[0]{'sys-col'}[2] } } },
                                                               qr/^sys-col row 5: int-col repeats row 2 \(obj 70000 int-col 2\)$/],
        [sub { $_[0]{'sys-obj'}[2]{obj} = 70000 },             qr/^sys-obj row 2: obj repeats row 1 \(obj 70000\)$/],
        [sub { delete $_[0]{scn} },                            qr/^scn is missing$/],
        [sub { $_[0]{scn} = $OPEN },                           qr/^scn must be a whole number from 0 below 2\^49, not $OPEN$/],
        [sub { $_[0]{'db-id'} = '42' },                        qr/^db-id must be a whole number from 0 to 2\^32-1, not "42"$/],
        [sub { $_[0]{users} = ['APP', 1] },                    qr/^users must be a list of texts, not \["APP",1\]$/],
    );
    for my $c (@cases) {
        my ($break, $message) = @$c;
        my $snapshot = small_snapshot();
        $break->($snapshot);
        ok(!eval { Orvane::Tessmark::Dictionary::import_snapshot($dbh, $snapshot); 1 }, "refused: $message");
        like($@, $message, 'with the reason');
    }
    is_deeply($dbh->selectcol_arrayref('select name from TSMKUSER$'), ['KEPT'], 'nothing written by refused input');

    # Through the command: the file is told a snapshot by its keys, and named in the error.
    my $snapshot = small_snapshot();
    delete $snapshot->{'sys-obj'}[1]{obj};
    my $file = write_file('broken-snapshot.json', JSON::PP->new->encode($snapshot));
    my ($rc, $out, $err) = run_tessmark('dict-import', '--db', scratch_dir() . '/refused.db', $file);
    is($rc, 1, 'dict-import fails');
    like($err, qr/\Q$file\E: sys-obj row 1: obj is missing/, 'naming the file, the array, the row and the field');
    is_deeply($dbh->selectcol_arrayref('select name from TSMKUSER$'), ['KEPT'], 'and writes nothing');
};

done_testing();
