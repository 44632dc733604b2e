# The mine dictionary through the reference host: the fixture writer's sample dictionary is
# imported into an SQLite mirror, loaded into the engine through its six queries, paired, and
# looked up; bad input on the way in is refused with a clear error.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir write_file run_program run_tessmark);

BEGIN {
    for my $module (qw(DBI DBD::SQLite)) {
        plan skip_all => "$module is not installed" unless eval "require $module; 1";
    }
}
use JSON::PP ();
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::Dictionary;

sub load_row { Orvane::Tessmark::MineEngine::mine_dictionary_load_row_Perl(@_) }
sub packed   { Orvane::Tessmark::Dictionary::pack_row(@_) }
my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/tests/test_dictionary";
plan skip_all => "the dictionary fixture writer $writer is not built" unless -x $writer;

my $json = scratch_dir() . '/dictionary.json';
my ($code, undef, $err) = run_program($writer, '--write-scenario', $json);
is($code, 0, 'the fixture writer wrote the sample dictionary') or BAIL_OUT($err);
my $data = JSON::PP->new->utf8->decode(do { local (@ARGV, $/) = $json; <> });

# The id of an object of the sample by name (and partition name).
sub obj_id {
    my ($name, $subname) = @_;
    my ($row) = grep { $_->{NAME} eq $name && ($_->{SUBNAME} // '') eq ($subname // '') } @{ $data->{'TSMKOBJ$'} };
    return $row->{OBJ_};
}

sub new_reader {
    my $ps = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
    return Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($ps);
}
my $reader = new_reader();

# Runs CODE, which must die with an engine error; returns it.
sub engine_error {
    my ($code, $name) = @_;
    my $returned = eval { $code->(); 1 };
    my $e = $@;
    ok(!$returned, "$name: refused");
    isa_ok($e, 'Orvane::Tessmark::Error', "$name: error") or diag("got: $e");
    return ref $e ? $e : undef;
}

my $db = scratch_dir() . '/mirror.db';
my $dbh = Orvane::Tessmark::Dictionary::open_mirror($db);

my %expected = (
    tables   => scalar @{ $data->{'TSMKTAB$'} },
    columns  => scalar @{ $data->{'TSMKCOL$'} },
    users    => scalar @{ $data->{'TSMKUSER$'} },
    objects  => scalar @{ $data->{'TSMKOBJ$'} },
    database => scalar @{ $data->{'TSMKV_$DATABASE'} },
    indexes  => scalar @{ $data->{'TSMKIND$'} },
);

subtest 'import and load through the six queries' => sub {
    my $count = Orvane::Tessmark::Dictionary::import_json_file($dbh, $json);
    is_deeply($count, { map { $_ => scalar @{ $data->{$_} } } keys %$data }, 'every mirror table imported');

    my $r = Orvane::Tessmark::Dictionary::load($dbh, reader => $reader, schema => 'TESSMARK');
    is_deeply($r->{rows}, \%expected, 'rows handed per kind');
    is_deeply($r->{records}, \%expected, 'records held per kind');
    is($r->{dictionary_scn}, '2000', 'dictionary SCN: the last version change of the sample');

    # Loading again replaces what was loaded.
    $r = Orvane::Tessmark::Dictionary::load($dbh, reader => $reader);
    is_deeply($r->{records}, \%expected, 'a second load leaves only its own records');

    $r = Orvane::Tessmark::Dictionary::load($dbh, reader => $reader, disable_iot => 1);
    is($r->{records}{indexes}, 0, 'with IOT support off no index is read');
};

subtest 'lookups after the load' => sub {
    Orvane::Tessmark::Dictionary::load($dbh, reader => $reader);
    my @objects = (
        ['ORDERS',                 2000, 'APP.ORDERS'],
        [['SALES', 'P2024'],       2000, 'APP.SALES.P2024'],  # a partition answers with its table
        ['OLD_STUFF',              1499, 'APP.OLD_STUFF'],
        ['OLD_STUFF',              1500, undef],               # dropped at 1500
        ['T_OLD',                  1999, 'APP.T_OLD'],
        ['T_OLD',                  2000, 'APP.T_NEW'],         # renamed at 2000
        ['EMP',                     999, undef],               # before the dictionary's versions
        ['OBJ$',                   2000, 'SYS.OBJ$'],
    );
    for my $c (@objects) {
        my ($name, $scn, $want) = @$c;
        my $id = obj_id(ref $name ? @$name : $name);
        is(Orvane::Tessmark::MineEngine::mine_dictionary_object_name_Perl($id, $scn), $want,
           (ref $name ? join('.', @$name) : $name) . " at $scn");
    }
    my @columns = (
        ['ORDERS', undef, 1, 'ID NUMBER'],
        ['ORDERS', undef, 3, 'NOTE NVARCHAR2'],
        ['ORDERS', undef, 5, 'DOC CLOB'],
        ['ORDERS', undef, 6, 'PICTURE BLOB'],
        ['ORDERS', undef, 7, undef],
        ['SALES',  'P2023', 2, 'AMOUNT NUMBER'],  # the partition's columns are its table's
    );
    for my $c (@columns) {
        my ($table, $part, $segcol, $want) = @$c;
        is(Orvane::Tessmark::MineEngine::mine_dictionary_column_Perl(obj_id($table, $part), $segcol, '2000'), $want,
           "$table column $segcol");
    }
    my $e = engine_error(sub { Orvane::Tessmark::MineEngine::mine_dictionary_object_name_Perl(1, '12x') }, 'SCN text');
    is($e && $e->number, -6150, 'SCN text: number');
};

subtest 'rows the engine refuses' => sub {
    is(packed('AB', undef, ''), '00000002ABFFFFFFFF00000000', 'packed row');
    is(packed("\x{e9}t\x{e9}\x{100}"), "00000007\xc3\xa9t\xc3\xa9\xc4\x80", 'lengths count bytes');
    ok(!eval { packed("A\0B"); 1 }, 'a NUL byte is refused by the host');

    my @good = (1, 1, 101, 'T', 1, '?', 1000, Orvane::Tessmark::Dictionary::OPEN_SCN, 'Y', 'Y', 'N', 'N');
    my @cases = (
        ['too few columns',         sub { load_row(4, 11, packed(@good[0 .. 10])) },     -6148],
        ['count and text disagree', sub { load_row(4, 12, packed(@good[0 .. 10])) },     -6147],
        ['not a number',            sub { load_row(4, 12, packed('x', @good[1 .. 11])) }, -6146],
        # Binary lengths hold NUL bytes: the text ends at the first one.
        ['binary lengths',          sub { load_row(4, 12, pack('(V/a*)*', @good)) },      -6147],
    );
    for my $c (@cases) {
        my ($name, $call, $number) = @$c;
        my $e = engine_error($call, $name);
        is($e && $e->number, $number, "$name: number");
    }
    is(load_row(9, 1, 'FFFFFFFF'), -1, 'an unknown query index reads nothing');
    my $e = engine_error(sub { Orvane::Tessmark::MineEngine::mine_dictionary_SQL_text_Perl(7, 0) }, 'query index 7');
    is($e && $e->number, -6142, 'query index 7: number');

    # A NULL where the source has none: the object loads with an empty name.
    my $mirror = Orvane::Tessmark::Dictionary::open_mirror(scratch_dir() . '/nulls.db');
    Orvane::Tessmark::Dictionary::import_rows($mirror, {
        'TSMKUSER$' => [{ USER_ => 7, NAME => 'APP', TYPE_ => 1, VALID_FROM_SCN => 10, VALID_TO_SCN => 20 }],
        'TSMKOBJ$'  => [{ OBJ_ => 5, OWNER_ => 7, NAMESPACE => 1, VALID_FROM_SCN => 10, VALID_TO_SCN => 20 }],
    });
    my $r = Orvane::Tessmark::Dictionary::load($mirror, pair => 0);
    is($r->{records}{objects}, 1, 'object with NULL name and flags loaded');
    is(Orvane::Tessmark::MineEngine::mine_dictionary_object_name_Perl(5, 15), 'APP.', 'its name is empty');

    # Without the system tables the pairing stops the load.
    $e = engine_error(sub { Orvane::Tessmark::Dictionary::load($mirror, reader => $reader) }, 'no system tables');
    is($e && $e->number, -6143, 'no system tables: number');
};

subtest 'import checks the file before writing' => sub {
    my $mirror = Orvane::Tessmark::Dictionary::open_mirror(scratch_dir() . '/checked.db');
    Orvane::Tessmark::Dictionary::import_rows($mirror, { 'TSMKUSER$' => [{ USER_ => 1, NAME => 'KEPT' }] });
    my @cases = (
        [{ 'TSMKFOO$' => [] },                                          qr/Unknown mirror table TSMKFOO\$/],
        [{ 'TSMKUSER$' => {} },                                         qr/TSMKUSER\$: expected a list of rows/],
        [{ 'TSMKUSER$' => [{ USER_ => 2, COLOUR => 'red' }] },          qr/TSMKUSER\$ row 0: unknown column COLOUR/],
        [{ 'TSMKUSER$' => [{ USER_ => 2 }, { USER_ => 'two' }] },       qr/TSMKUSER\$ row 1: USER_ must be a whole number, not 'two'/],
        [{ 'TSMKUSER$' => [{ USER_ => 2, NAME => [] }] },               qr/TSMKUSER\$ row 0: NAME must be a number or a text/],
        [[],                                                            qr/must be an object of mirror tables/],
    );
    for my $c (@cases) {
        my ($input, $message) = @$c;
        ok(!eval { Orvane::Tessmark::Dictionary::import_rows($mirror, $input); 1 }, "refused: $message");
        like($@, $message, 'with the reason');
    }
    is_deeply($mirror->selectcol_arrayref('select name from TSMKUSER$'), ['KEPT'], 'nothing written by refused input');
};

subtest 'tessmark dict-import and dict-load' => sub {
    my $file = scratch_dir() . '/command.db';
    my ($rc, $out, $err) = run_tessmark('dict-import', '--db', $file, $json);
    is($rc, 0, 'dict-import succeeds') or diag($err);
    like($out, qr/^TSMKCOL\$: $expected{columns} rows$/m, 'dict-import counts the rows');

    ($rc, $out, $err) = run_tessmark('dict-load', '--db', $file);
    is($rc, 0, 'dict-load succeeds') or diag($err);
    is($out, join('', map { "$_: $expected{$_}\n" } Orvane::Tessmark::Dictionary::kinds())
             . "dictionary SCN: 2000\npaired: OBJ\$ COL\$ TAB\$ USER\$\n", 'dict-load prints the records per kind');

    ($rc, $out, $err) = run_tessmark('dict-load', '--db', $file, '--schema', 'NOBODY');
    is($rc, 1, 'a wrong mirror schema fails');
    like($err, qr/-6144: Could not find dictionary table in TSM schema/, 'with the engine report');

    my $bad = write_file('bad.json', '{"TSMKOBJ$": [');
    ($rc, $out, $err) = run_tessmark('dict-import', '--db', $file, $bad);
    is($rc, 1, 'a broken JSON file fails');
    like($err, qr/is not valid JSON/, 'and says so');

    ($rc) = run_tessmark('dict-load');
    is($rc, 64, 'dict-load without --db is a usage error');
    ($rc) = run_tessmark('dict-import', '--db', $file);
    is($rc, 64, 'dict-import without a file is a usage error');
};

done_testing();
