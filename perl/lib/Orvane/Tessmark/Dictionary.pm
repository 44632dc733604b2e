package Orvane::Tessmark::Dictionary;
# The source dictionary mirror of the reference host, and loading the mine engine's dictionary
# from it.
#
# The mirror tables (TSMKOBJ$, TSMKCOL$, ...) live in an SQLite database file. The engine's six
# dictionary queries run on it as the engine gives them: SQLite accepts '$' inside unquoted names
# and has no schemas, so the tables are created under their plain names in the main database, and
# the one function the texts use that SQLite lacks, nvl(), is registered on every connection.
use strict;
use warnings;

use Carp ();

our $VERSION = '0.01';

# The version of a row still valid: 2^49.
use constant OPEN_SCN => 562949953421312;

# Query index => the kind of record it fills (the engine's order).
my @KINDS = (undef, qw(tables columns users objects database indexes));

# The mirror tables and their columns in order: [name, SQLite type]. What the engine's queries
# select, the source's key columns, and the columns every mirror table carries.
my @COMMON = (
    [VALID_FROM_SCN => 'INTEGER'], [VALID_TO_SCN => 'INTEGER'],
    [MINE_ENABLED => 'TEXT'], [MINE_OUT => 'TEXT'], [MINE_INHERIT => 'TEXT'], [MINE_DDL => 'TEXT'],
);
my @KEYS = ([QCF_ID => 'INTEGER'], [MINE_PROCESS_NAME => 'TEXT']);
sub _int { map { [$_ => 'INTEGER'] } @_ }

my @MIRROR = (
    ['TSMKUSER$' => [_int('USER_'), [NAME => 'TEXT'], _int('TYPE_'), @COMMON, [MINE_PLSQL => 'TEXT'], @KEYS]],
    ['TSMKOBJ$' => [_int(qw(OBJ_ DATAOBJ_ OWNER_)), [NAME => 'TEXT'], _int('NAMESPACE'), [SUBNAME => 'TEXT'],
                    _int('TYPE_'), @COMMON, @KEYS]],
    ['TSMKTAB$' => [_int(qw(OBJ_ DATAOBJ_ TS_ FILE_ BLOCK_ BOBJ_ TAB_ COLS PROPERTY)), @COMMON, @KEYS]],
    ['TSMKCOL$' => [_int(qw(OBJ_ COL_ SEGCOL_ SEGCOLLENGTH OFFSET)), [NAME => 'TEXT'],
                    _int(qw(TYPE_ LENGTH FIXEDSTORAGE PRECISION_ SCALE NULL_ CHARSETFORM INTCOL_ SPARE3)),
                    @COMMON, @KEYS]],
    ['TSMKIND$' => [_int(qw(OBJ_ DATAOBJ_ TS_ FILE_ BLOCK_ BO_ TYPE_)), @COMMON, @KEYS]],
    ['TSMKV_$DATABASE' => [_int('DBID'), [NAME => 'TEXT'], @COMMON, @KEYS]],
);
my %MIRROR = map { $_->[0] => { map { $_->[0] => $_->[1] } @{ $_->[1] } } } @MIRROR;

sub mirror_tables { map { $_->[0] } @MIRROR }

sub mirror_columns {
    my ($table) = @_;
    my ($def) = grep { $_->[0] eq $table } @MIRROR or return;
    return map { $_->[0] } @{ $def->[1] };
}

sub kinds { @KINDS[1 .. $#KINDS] }

# ---- The mirror database ---------------------------------------------------------------------

# The functions of the source database that the dictionary queries use and SQLite lacks.
sub register_functions {
    my ($dbh) = @_;
    require DBD::SQLite::Constants;
    $dbh->sqlite_create_function('nvl', 2, sub { defined $_[0] ? $_[0] : $_[1] },
                                 DBD::SQLite::Constants::SQLITE_DETERMINISTIC());
    return;
}

# Opens (creating when needed) the mirror database FILE with every mirror table present.
sub open_mirror {
    my ($path) = @_;
    Carp::croak('open_mirror: no database file given') unless defined $path && length $path;
    require DBI;
    require DBD::SQLite;
    my $dbh = eval {
        DBI->connect("dbi:SQLite:dbname=$path", '', '',
                     { RaiseError => 1, PrintError => 0, AutoCommit => 1, sqlite_unicode => 0 });
    } or die "Cannot open dictionary mirror $path: " . ($@ || "unknown error\n");
    register_functions($dbh);
    for my $def (@MIRROR) {
        my ($table, $columns) = @$def;
        my $list = join ', ', map { qq{"$_->[0]" $_->[1]} } @$columns;
        $dbh->do(qq{create table if not exists "$table" ($list)});
    }
    return $dbh;
}

# ---- Import ----------------------------------------------------------------------------------

sub _describe { defined $_[0] ? "'$_[0]'" : 'null' }

# Fills the mirror from DATA: { TABLE => [ { COLUMN => value, ... }, ... ], ... } as the fixture
# writer's dictionary JSON holds it. Each table named in DATA is emptied first; tables not named
# keep their rows. Everything is checked before anything is written: an unknown table or column,
# a row that is not an object, a value that is not a scalar, or a text in a number column dies
# naming the table, the row and the column. Returns { TABLE => rows imported }.
sub import_rows {
    my ($dbh, $data) = @_;
    die "Dictionary data must be an object of mirror tables\n" unless ref $data eq 'HASH';
    my %count;
    for my $table (sort keys %$data) {
        my $types = $MIRROR{$table} or die "Unknown mirror table $table\n";
        my $rows = $data->{$table};
        die "$table: expected a list of rows\n" unless ref $rows eq 'ARRAY';
        for my $i (0 .. $#$rows) {
            my $row = $rows->[$i];
            die "$table row $i: expected an object of columns\n" unless ref $row eq 'HASH';
            for my $column (sort keys %$row) {
                my $type = $types->{$column} or die "$table row $i: unknown column $column\n";
                my $v = $row->{$column};
                next unless defined $v;
                die "$table row $i: $column must be a number or a text\n" if ref $v;
                die "$table row $i: $column must be a whole number, not " . _describe($v) . "\n"
                    if $type eq 'INTEGER' && $v !~ /\A[-+]?[0-9]+\z/;
            }
        }
        $count{$table} = scalar @$rows;
    }
    $dbh->begin_work;
    my $ok = eval {
        for my $table (sort keys %$data) {
            my @columns = mirror_columns($table);
            $dbh->do(qq{delete from "$table"});
            my $sth = $dbh->prepare(sprintf 'insert into "%s" (%s) values (%s)', $table,
                                    join(', ', map { qq{"$_"} } @columns), join(', ', ('?') x @columns));
            for my $row (@{ $data->{$table} }) {
                $sth->execute(map { $row->{$_} } @columns);
            }
        }
        $dbh->commit;
        1;
    };
    if (!$ok) {
        my $error = $@;
        eval { $dbh->rollback };
        die $error;
    }
    return \%count;
}

# Reads a dictionary JSON file and imports it (import_rows). Returns { TABLE => rows }.
sub import_json_file {
    my ($dbh, $path) = @_;
    require JSON::PP;
    open my $fh, '<:raw', $path or die "Cannot read $path: $!\n";
    my $text = do { local $/; <$fh> };
    close $fh;
    my $data = eval { JSON::PP->new->utf8->decode($text) };
    die "$path is not valid JSON: $@" unless defined $data;
    return import_rows($dbh, $data);
}

# ---- Loading the engine ----------------------------------------------------------------------

# One row for the engine's row reader: every column as its length in bytes (8 hexadecimal
# digits) and the bytes, a NULL as "FFFFFFFF" alone. The text holds no NUL byte, so that it
# crosses into the engine as one string; a value with a NUL byte is refused here.
sub pack_row {
    my @values = @_;
    my $packed = '';
    for my $v (@values) {
        if (!defined $v) {
            $packed .= 'FFFFFFFF';
            next;
        }
        my $bytes = "$v";
        utf8::encode($bytes) if utf8::is_utf8($bytes);
        die "Dictionary value with a NUL byte: " . ($bytes =~ s/\0/\\0/gr) . "\n" if $bytes =~ /\0/;
        $packed .= sprintf('%08X', length $bytes) . $bytes;
    }
    return $packed;
}

# Loads the mine engine's dictionary from the mirror: for each query index the engine's text is
# run as it stands and every row is handed to the engine. Then, unless pair => 0, the system
# tables are paired with their mirrors in schema `schema` (default TESSMARK) with prefix `prefix`
# (default TSMK); that needs a reader state (`reader`). Options: disable_iot (index rows are then
# not read). Engine errors pass through as the host's error objects.
# Returns { rows => { KIND => rows handed }, records => { KIND => records held },
# dictionary_scn => TEXT }.
sub load {
    my ($dbh, %opt) = @_;
    require Orvane::Tessmark::MineEngine;
    my %rows;
    my $count = Orvane::Tessmark::MineEngine::mine_dictionary_SQL_count();
    for my $i (1 .. $count) {
        my $kind = $KINDS[$i] // "query $i";
        my $text = Orvane::Tessmark::MineEngine::mine_dictionary_SQL_text_Perl($i, $opt{disable_iot} ? 1 : 0);
        my $sth = eval { $dbh->prepare($text) } or die "Dictionary query $i ($kind) failed: " . ($@ || $dbh->errstr);
        $sth->execute;
        my $n = 0;
        while (my $row = $sth->fetchrow_arrayref) {
            Orvane::Tessmark::MineEngine::mine_dictionary_load_row_Perl($i, scalar @$row, pack_row(@$row));
            $n++;
        }
        $rows{$kind} = $n;
    }
    my $pair = exists $opt{pair} ? $opt{pair} : 1;
    if ($pair) {
        Carp::croak('load: pairing needs a reader state (reader => ...)') unless $opt{reader};
        Orvane::Tessmark::MineEngine::mine_dictionary_load_finish_int(
            $opt{reader}, $opt{schema} // 'TESSMARK', $opt{prefix} // 'TSMK');
    }
    my %records = map { $KINDS[$_] => Orvane::Tessmark::MineEngine::mine_dictionary_record_count_Perl($_) } 1 .. $count;
    return {
        rows           => \%rows,
        records        => \%records,
        paired         => $pair ? 1 : 0,
        dictionary_scn => Orvane::Tessmark::MineEngine::mine_dictionary_SCN_Perl(),
    };
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Dictionary - the dictionary mirror and the mine engine's dictionary load

=head1 SYNOPSIS

    use Orvane::Tessmark::Host;
    use Orvane::Tessmark::Dictionary;

    my $dbh = Orvane::Tessmark::Dictionary::open_mirror('mirror.db');
    Orvane::Tessmark::Dictionary::import_json_file($dbh, 'dictionary.json');
    my $r = Orvane::Tessmark::Dictionary::load($dbh, reader => $reader, schema => 'TESSMARK');
    print "$_: $r->{records}{$_}\n" for Orvane::Tessmark::Dictionary::kinds();

=head1 THE MIRROR

An SQLite database holding the tables C<TSMKUSER$>, C<TSMKOBJ$>, C<TSMKTAB$>, C<TSMKCOL$>,
C<TSMKIND$> and C<TSMKV_$DATABASE> (see C<mirror_columns>). The engine's query texts run on it
unchanged: SQLite takes C<$> inside unquoted names, C<coalesce> is its own, and C<nvl> is
registered by C<open_mirror> (C<register_functions>).

=head1 FUNCTIONS

C<open_mirror(FILE)>, C<register_functions(DBH)>, C<import_rows(DBH, DATA)>,
C<import_json_file(DBH, FILE)>, C<load(DBH, %options)>, C<pack_row(VALUES)>, C<mirror_tables()>,
C<mirror_columns(TABLE)>, C<kinds()> (tables, columns, users, objects, database, indexes: the
record kinds in query order).

=cut
