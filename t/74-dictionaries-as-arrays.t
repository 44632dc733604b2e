# Both engines' dictionaries loaded by one host routine: the count of queries, each query's text,
# every row handed back as an array reference. The mine engine's dictionary comes from the
# fixture writer's sample in an SQLite mirror; the apply engine's from the same mirror plus a
# settings table beside it. Then the apply engine names tables for progress lists, renamed,
# dropped and changed ones included, and bad rows are refused with the engine's errors.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program);

BEGIN {
    for my $module (qw(DBI DBD::SQLite)) {
        plan skip_all => "$module is not installed" unless eval "require $module; 1";
    }
}
use JSON::PP ();
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::ApplyEngine;
use Orvane::Tessmark::Dictionary;

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/tests/test_dictionary";
plan skip_all => "the dictionary fixture writer $writer is not built" unless -x $writer;

my $json = scratch_dir() . '/dictionary.json';
my ($code, undef, $err) = run_program($writer, '--write-scenario', $json);
is($code, 0, 'the fixture writer wrote the sample dictionary') or BAIL_OUT($err);
my $data = JSON::PP->new->utf8->decode(do { local (@ARGV, $/) = $json; <> });

my $dbh = Orvane::Tessmark::Dictionary::open_mirror(scratch_dir() . '/mirror.db');
Orvane::Tessmark::Dictionary::import_json_file($dbh, $json);

# The apply settings table (on the target database in a real setup), with the columns its query
# reads. ORDERS keeps its names; EMP is applied to another schema and table; OLD_STUFF was
# replicated until it was dropped at 1499; the table that was renamed at 2000 keeps one setting.
my @SETTINGS_COLUMNS = qw(source_object_id rename_schema_name rename_table_name apply_filter_cond_insert
    apply_filter_cond_update_pre apply_filter_cond_update_post apply_filter_cond_delete instantiation_scn
    valid_from_scn valid_to_scn cdcaudit_insert cdcaudit_update cdcaudit_delete cdcaudit_oldcol_prefix
    cdcaudit_newcol_prefix cdcaudit_opcol cdcaudit_timestamp_change cdcaudit_timestamp_commit cdcaudit_xidcol
    cdcaudit_sid cdcaudit_serial cdcaudit_cuser cdcaudit_luser cdcaudit_cliinfo cdcaudit_osuser cdcaudit_machine
    cdcaudit_osterm cdcaudit_osproc cdcaudit_osprog cdcaudit_scn);
$dbh->do('create table TSMKAPPLY_DICT_TABLES (' . join(', ', @SETTINGS_COLUMNS) . ')');
my $OPEN = Orvane::Tessmark::Dictionary::OPEN_SCN;
sub obj_id {
    my ($name) = @_;
    my ($row) = grep { $_->{NAME} eq $name && !defined $_->{SUBNAME} } @{ $data->{'TSMKOBJ$'} };
    return $row->{OBJ_};
}
my %settings = (
    ORDERS    => [obj_id('ORDERS'), undef, undef, 1200, 1000, $OPEN],
    EMP       => [obj_id('EMP'), 'HR_COPY', 'EMPLOYEES', 0, 1000, $OPEN],
    OLD_STUFF => [obj_id('OLD_STUFF'), undef, undef, undef, 1000, 1499],
    T_NEW     => [obj_id('T_NEW'), undef, undef, 0, 1000, $OPEN],
);
for my $s (values %settings) {
    my ($id, $schema, $table, $inst, $from, $to) = @$s;
    $dbh->do('insert into TSMKAPPLY_DICT_TABLES (source_object_id, rename_schema_name, rename_table_name, '
             . 'instantiation_scn, valid_from_scn, valid_to_scn) values (?, ?, ?, ?, ?, ?)',
             undef, $id, $schema, $table, $inst, $from, $to);
}

# The host's side of the load protocol, the same for both engines: how many queries there are,
# each query's text (which empties what that query fills), every row as an array reference.
# Returns { query index => rows handed }.
sub load_dictionary {
    my ($package, $prefix, @text_args) = @_;
    my $fn = sub { no strict 'refs'; \&{"Orvane::Tessmark::${package}::${prefix}_dictionary_$_[0]"} };
    my %rows;
    for my $i (1 .. $fn->('SQL_count')->()) {
        my $sth = $dbh->prepare($fn->('SQL_text_int')->($i, @text_args));
        $sth->execute;
        $rows{$i} = 0;
        while (my $row = $sth->fetchrow_arrayref) {
            $fn->('load_row_int')->($i, $row);
            $rows{$i}++;
        }
    }
    return \%rows;
}

sub engine_error_number {
    my ($code) = @_;
    return eval { $code->(); 1 } ? 'no error' : ref $@ ? $@->number : "not an engine error: $@";
}

subtest 'the mine dictionary through rows as arrays' => sub {
    my $rows = load_dictionary('MineEngine', 'mine', 0);
    my @tables = ('TSMKTAB$', 'TSMKCOL$', 'TSMKUSER$', 'TSMKOBJ$', 'TSMKV_$DATABASE', 'TSMKIND$');
    for my $i (1 .. 6) {
        is($rows->{$i}, scalar @{ $data->{ $tables[$i - 1] } }, "query $i: every row of $tables[$i - 1] handed");
        is(Orvane::Tessmark::MineEngine::mine_dictionary_record_count_Perl($i), $rows->{$i}, "query $i: as many records");
    }
    my $ps = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
    my $reader = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($ps);
    is(Orvane::Tessmark::MineEngine::mine_dictionary_load_finish_int($reader, 'TESSMARK', 'TSMK'), 0,
       'the system tables pair with their mirrors');
    is(Orvane::Tessmark::MineEngine::mine_dictionary_SCN_Perl(), '2000', 'dictionary SCN');
    is(Orvane::Tessmark::MineEngine::mine_dictionary_object_name_Perl(obj_id('T_NEW'), '1500'), 'APP.T_OLD',
       'a table before its rename');
    is(Orvane::Tessmark::MineEngine::mine_dictionary_object_name_Perl(obj_id('T_NEW'), '2500'), 'APP.T_NEW',
       'and after');

    # The packed form loads the same dictionary.
    my $packed = Orvane::Tessmark::Dictionary::load($dbh, reader => $reader);
    is_deeply([map { $packed->{records}{$_} } Orvane::Tessmark::Dictionary::kinds()], [map { $rows->{$_} } 1 .. 6],
              'the packed form holds the same records');
};

subtest 'the apply dictionary through rows as arrays' => sub {
    my $rows = load_dictionary('ApplyEngine', 'apply');
    is_deeply($rows, { 1 => scalar keys %settings, 2 => scalar @{ $data->{'TSMKUSER$'} },
                       3 => scalar @{ $data->{'TSMKOBJ$'} } }, 'settings, users and objects handed');

    my @cases = (
        # table, SCN, schema, dropped, table name, dropped
        ['ORDERS', 1500, 'APP', 0, 'ORDERS', 0],
        ['EMP', 1500, 'HR_COPY', 0, 'EMPLOYEES', 0],
        ['OLD_STUFF', 1400, 'APP', 0, 'OLD_STUFF', 0],
        ['OLD_STUFF', 1600, 'APP', 0, 'OLD_STUFF', 1],
        ['T_NEW', 1500, 'APP', 0, 'T_OLD', 0],
        ['T_NEW', 2500, 'APP', 0, 'T_NEW', 0],
        ['ORDERS', 900, 'APP', 0, 'ORDERS', 0],    # before any version: not yet there, not dropped
    );
    for my $c (@cases) {
        my ($name, $scn, @want) = @$c;
        is_deeply([Orvane::Tessmark::ApplyEngine::find_table_for_list_progress(obj_id($name), "$scn")], \@want,
                  "$name at $scn");
    }
    is_deeply([Orvane::Tessmark::ApplyEngine::find_table_for_list_progress(obj_id('SALES'), '1500')],
              [undef, 0, undef, 0], 'a table without apply settings is not named');

    # Reloading the settings alone: EMP is no longer renamed.
    $dbh->do(q{update TSMKAPPLY_DICT_TABLES set rename_schema_name = null, rename_table_name = null});
    my $text = Orvane::Tessmark::ApplyEngine::apply_dictionary_SQL_text_int(1);
    my $sth = $dbh->prepare($text);
    $sth->execute;
    while (my $row = $sth->fetchrow_arrayref) { Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(1, $row) }
    is_deeply([Orvane::Tessmark::ApplyEngine::find_table_for_list_progress(obj_id('EMP'), '1500')],
              ['HR', 0, 'EMP', 0], 'after a reload the source names apply');
};

subtest 'bad rows from the host' => sub {
    my @user = (900, 'NEW_USER', 1, 1000, $OPEN, 'Y', 'Y', 'N', 'N');
    like(engine_error_number(sub { Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(2, join ',', @user) }),
         qr/array reference/, 'a row that is not an array is refused');
    like(engine_error_number(sub { Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(2, [(1) x 65]) }),
         qr/65 values is longer/, 'a row longer than any query is refused before the engine runs');
    is(engine_error_number(sub { Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(2, [@user, 'x']) }),
       -6203, 'apply: a row longer than its query');
    is(engine_error_number(sub { Orvane::Tessmark::MineEngine::mine_dictionary_load_row_int(3, [@user, 'N', 'x']) }),
       -6148, 'mine: a row longer than its query');
    is(engine_error_number(sub { Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(1, [1, 'S', 'T', ('1=1') x 4, 'soon']) }),
       -6202, 'an SCN that is not a number');
    is(engine_error_number(sub { Orvane::Tessmark::ApplyEngine::apply_dictionary_SQL_text_int(4) }), -6201,
       'a query index the apply dictionary does not have');
    is(engine_error_number(sub { Orvane::Tessmark::ApplyEngine::find_table_for_list_progress(1, '15x') }), -6204,
       'an SCN text that is not a number');
    # Values as Perl holds them: numbers, undef for NULL, a short row, text with wide characters.
    my $name = "K\x{f6}LN";
    utf8::upgrade($name);
    is(Orvane::Tessmark::MineEngine::mine_dictionary_load_row_int(4, [980, undef, 101, $name, 1, undef, 1000]), 0,
       'mine: a short row is read with its missing values defaulted');
    Orvane::Tessmark::MineEngine::mine_dictionary_load_row_int(3, [101, 'APP', 1, 1000, $OPEN, 'Y', 'Y', 'N', 'N', 'N']);
    Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(3, [980, undef, 102, $name, 1, undef, 1000, $OPEN]);
    Orvane::Tessmark::ApplyEngine::apply_dictionary_load_row_int(1, [980, undef, undef, undef, undef, undef, undef, undef, 1000, $OPEN]);
    my @named = Orvane::Tessmark::ApplyEngine::find_table_for_list_progress(980, '1500');
    my $bytes = $name;
    utf8::encode($bytes);
    is_deeply(\@named, ['HR', 0, $bytes, 0], 'apply: a name keeps its bytes, NULLs read as the query makes them');
};

done_testing();
