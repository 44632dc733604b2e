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

# The host's own table in the mirror database: where the rows came from (mirror_info).
my $INFO_TABLE = 'TSMK_MIRROR_INFO';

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
    # A file that exists must be an SQLite database; anything else is left as it is.
    if (-e $path) {
        die "$path: the dictionary mirror is not a regular file\n" unless -f _;
        if (-s _) {
            open my $fh, '<:raw', $path or die "$path: cannot read the dictionary mirror: $!\n";
            my $magic = '';
            read $fh, $magic, 16;
            close $fh;
            die "$path: not an SQLite database (the dictionary mirror is one, filled by tessmark dict-import)\n"
                unless $magic eq "SQLite format 3\0";
        }
    }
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
    $dbh->do(qq{create table if not exists "$INFO_TABLE" ("NAME" TEXT primary key, "VALUE" TEXT)});
    return $dbh;
}

# What the mirror says of where its rows came from (the host's own table, not a mirror of the
# source): 'source' ('snapshot' for a dictionary snapshot; absent for rows imported as they are),
# and for a snapshot 'container_id' and 'container_name' (the pluggable database whose
# dictionary it is), 'scn' and 'resetlogs' (the resetlogs count of the database's incarnation).
# Returns a hash reference.
sub mirror_info {
    my ($dbh) = @_;
    my $rows = $dbh->selectall_arrayref(qq{select "NAME", "VALUE" from "$INFO_TABLE"});
    return { map { $_->[0] => $_->[1] } @$rows };
}

# The database the mirror is of: { dbid, name } of its database record valid last (the highest
# VALID_FROM_SCN), or undef when it has none.
sub mirror_database {
    my ($dbh) = @_;
    my $row = $dbh->selectrow_hashref(
        q{select "DBID" as dbid, "NAME" as name from "TSMKV_$DATABASE" order by "VALID_FROM_SCN" desc limit 1});
    return $row ? { dbid => $row->{dbid}, name => $row->{name} } : undef;
}

sub _set_mirror_info {
    my ($dbh, %info) = @_;
    $dbh->do(qq{delete from "$INFO_TABLE"});
    my $sth = $dbh->prepare(qq{insert into "$INFO_TABLE" ("NAME", "VALUE") values (?, ?)});
    $sth->execute($_, $info{$_}) for grep { defined $info{$_} } sort keys %info;
    return;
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

# The decoded contents of a JSON file; dies naming the file when it cannot be read or parsed.
sub _read_json {
    my ($path) = @_;
    require JSON::PP;
    open my $fh, '<:raw', $path or die "Cannot read $path: $!\n";
    my $text = do { local $/; <$fh> };
    close $fh;
    my $data = eval { JSON::PP->new->utf8->decode($text) };
    die "$path is not valid JSON: $@" unless defined $data;
    return $data;
}

# Reads a dictionary JSON file and imports it: a snapshot of the source's dictionary tables
# (is_snapshot; import_snapshot) or rows of the mirror tables (import_rows). Errors start with
# the file's name. Returns { TABLE => rows }.
sub import_json_file {
    my ($dbh, $path) = @_;
    my $data = _read_json($path);
    return import_snapshot($dbh, $data, $path) if is_snapshot($data);
    my $count = eval { import_rows($dbh, $data) };
    die "$path: $@" unless $count;
    _set_mirror_info($dbh);    # rows as they are: nothing of a snapshot applies any more
    return $count;
}

# ---- Import from a dictionary snapshot -------------------------------------------------------
#
# A snapshot holds the rows of the source's own dictionary tables at one SCN, as a JSON object:
# the database's facts at the top ("scn", "db-id", "context" the database's name, "users" the
# schemas taken for replication, character sets, ...) and one list of rows per system table
# ("sys-obj", "sys-tab", "sys-col", "sys-user", "sys-ccol", ...), each row an object of that
# table's fields under lower-case names ("obj", "data-obj", "seg-col", ...). Numbers are JSON
# integers, -1 where the source holds NULL, and flag words wider than 64 bits (a table's or a
# column's property) come as a pair [low 64 bits, high 64 bits].
#
# The import makes one version of every mirror row, valid from the snapshot's SCN on and still
# valid (OPEN_SCN), and replaces every mirror table: a snapshot is a whole dictionary, and rows
# of an earlier one must not mix with it. System tables without a mirror (constraints, LOBs,
# partitions, tablespaces) are not read.

# The fields read from each row, in the order they are checked: [name, kind, may be missing].
# Kinds: a whole number (%WHOLE), text, or bits (a pair of unsigned 64-bit halves).
my @SNAPSHOT_ROWS = (
    ['sys-user' => [[user => 'id'], [name => 'text']]],
    ['sys-obj'  => [[obj => 'id'], ['data-obj' => 'id', 1], [owner => 'id'], [name => 'text'], [type => 'id']]],
    ['sys-tab'  => [[obj => 'id'], ['data-obj' => 'id', 1], [ts => 'id'], ['clu-cols' => 'id'], [property => 'bits']]],
    ['sys-col'  => [[obj => 'id'], [col => 'id'], ['seg-col' => 'id'], ['int-col' => 'id'], [name => 'text'],
                    [type => 'id'], [length => 'id'], [precision => 'id'], [scale => 'id'],
                    ['charset-form' => 'id'], [null => 'id'], [property => 'bits']]],
);
# What makes a row unique in its table; a second row with the same key is refused.
my %SNAPSHOT_KEY = ('sys-user' => ['user'], 'sys-obj' => ['obj'], 'sys-tab' => ['obj'],
                    'sys-col' => ['obj', 'int-col']);

# The system tables that have mirrors. Their rows are mined (so that the mirror can follow DDL)
# but never written out, as the fixture writer's dictionary marks them.
my %MIRRORED_SYSTEM_TABLE = map { $_ => 1 } qw(OBJ$ COL$ TAB$ USER$ IND$);

# OBJ$.NAMESPACE by OBJ$.TYPE#, which the snapshot does not carry: indexes and their partitions
# 4, clusters 5, LOBs and their partitions 8, package and type bodies 2, triggers 3, directories
# 9; tables, their partitions, views, sequences, procedures and the rest share namespace 1.
my %NAMESPACE_OF_TYPE = (1 => 4, 20 => 4, 35 => 4, 3 => 5, 21 => 8, 40 => 8, 41 => 8, 11 => 2, 14 => 2,
                         12 => 3, 23 => 9);

# COL$.PROPERTY: a character column whose length is declared in characters.
use constant COL_CHAR_SEMANTICS => 0x800000;

# Whole-number kinds: [lowest, highest, what the message asks for]. An id is what the engine
# holds (32 bits, signed or not: ids above 2^31 keep their bit pattern).
my %WHOLE = (
    id   => [-2147483648, 4294967295, 'a whole number of at most 32 bits'],
    dbid => [0, 4294967295, 'a whole number from 0 to 2^32-1'],
    scn  => [0, OPEN_SCN - 1, 'a whole number from 0 below 2^49'],
);

# A value as JSON, for error messages: a text shows its quotes, a list its brackets.
sub _json_text {
    my ($v) = @_;
    require JSON::PP;
    return JSON::PP->new->canonical->allow_nonref->allow_blessed->convert_blessed->encode($v);
}

# Whether V came in as a JSON number (not a text that looks like one). Perl keeps the difference
# in the scalar's flags: a decoded number has its integer or floating value and no string.
sub _is_number {
    my ($v) = @_;
    return 0 if !defined $v || ref $v;
    require B;
    my $flags = B::svref_2object(\$v)->FLAGS;
    return ($flags & (B::SVp_IOK() | B::SVp_NOK())) && !($flags & B::SVf_POK()) ? 1 : 0;
}

# Whole number V within [MIN, MAX] (MAX may be beyond what a double holds exactly: compared as an
# integer); else undef.
sub _whole {
    my ($v, $min, $max) = @_;
    return undef unless _is_number($v) && "$v" =~ /\A-?[0-9]+\z/;
    return $v >= $min && $v <= $max ? $v + 0 : undef;
}

# One field of a snapshot row (or of the snapshot itself, WHERE undef), checked against its
# kind; WHERE names the array and the row.
sub _snapshot_field {
    my ($where, $row, $name, $kind, $optional) = @_;
    my $at = defined $where ? "$where: " : '';
    my $v = $row->{$name};
    if (!defined $v) {
        return undef if $optional;
        die "$at$name is missing\n";
    }
    if ($kind eq 'text') {
        return $v if !ref $v && !_is_number($v);
        die "$at$name must be a text, not " . _json_text($v) . "\n";
    }
    if (my $range = $WHOLE{$kind}) {
        my $n = _whole($v, @$range[0, 1]);
        return $n if defined $n;
        die "$at$name must be $range->[2], not " . _json_text($v) . "\n";
    }
    # bits: [low, high], each an unsigned 64-bit number.
    if (ref $v eq 'ARRAY' && @$v == 2) {
        my @halves = map { _whole($_, 0, 18446744073709551615) } @$v;
        return \@halves unless grep { !defined } @halves;
    }
    die "$at$name must be a pair [low, high] of unsigned 64-bit numbers, not " . _json_text($v) . "\n";
}

# The rows of one snapshot array, checked: a list of { field => value } with the fields read.
sub _snapshot_rows {
    my ($data, $array, $fields) = @_;
    my $rows = $data->{$array};
    die "$array: missing, expected a list of rows\n" unless exists $data->{$array};
    die "$array: expected a list of rows, not " . _json_text($rows) . "\n" unless ref $rows eq 'ARRAY';
    my (@checked, %seen);
    for my $i (0 .. $#$rows) {
        my $where = "$array row $i";
        my $row = $rows->[$i];
        die "$where: expected an object of fields, not " . _json_text($row) . "\n" unless ref $row eq 'HASH';
        my %r = map { $_->[0] => _snapshot_field($where, $row, @$_) } @$fields;
        my @key = @{ $SNAPSHOT_KEY{$array} };
        my $key = join ' ', map { "$_ $r{$_}" } @key;
        die "$where: $key[-1] repeats row $seen{$key} ($key)\n" if defined $seen{$key};
        $seen{$key} = $i;
        push @checked, \%r;
    }
    return \@checked;
}

# The low 64 bits of a [low, high] pair as a signed 64-bit number. An SQLite integer has 64 bits
# with a sign, so the bits above 63 have no room; the engine keeps only the low 32 of a property
# anyway, and bit 63 survives as the sign.
sub _low64 {
    my ($pair) = @_;
    use integer;
    return $pair->[0] + 0;
}

# COL$.SPARE3: the length in characters of a character column. The snapshot gives only the
# length in bytes; a column declared in bytes (the default) holds as many characters, and a
# national column in AL16UTF16 two bytes a character. A column declared in characters of a
# multi-byte set has a byte length capped by the type's limit, so its characters cannot be told:
# NULL, as for columns that are not VARCHAR2 or CHAR (the engine reads -1 for NULL).
sub _char_length {
    my ($c, $nchar_set) = @_;
    return undef unless $c->{type} == 1 || $c->{type} == 96;
    if ($c->{'charset-form'} == 1) {
        return $c->{property}[0] & COL_CHAR_SEMANTICS ? undef : $c->{length};
    }
    return $c->{'charset-form'} == 2 && ($nchar_set // '') eq 'AL16UTF16' ? int($c->{length} / 2) : undef;
}

# The mirror tables' rows from a snapshot (checked first; dies naming the array, the row and the
# field of the first fault).
sub snapshot_rows {
    my ($data) = @_;
    die "Dictionary snapshot must be an object\n" unless ref $data eq 'HASH';
    my $scn = _snapshot_field(undef, $data, 'scn', 'scn');
    my $dbid = _snapshot_field(undef, $data, 'db-id', 'dbid');
    my $db_name = _snapshot_field(undef, $data, 'context', 'text');
    my $users = $data->{users} // [];
    die 'users must be a list of texts, not ' . _json_text($users) . "\n"
        unless ref $users eq 'ARRAY' && !grep { !defined($_) || ref($_) || _is_number($_) } @$users;
    my %snap = map { $_->[0] => _snapshot_rows($data, @$_) } @SNAPSHOT_ROWS;

    my %replicated_user = map { $_ => 1 } @$users;
    my %user_name = map { $_->{user} => $_->{name} } @{ $snap{'sys-user'} };
    my %flags_of_user = map { $_->{user} => $replicated_user{ $_->{name} } ? 'YYYY' : 'NNNN' } @{ $snap{'sys-user'} };
    # An object of a replicated schema is replicated (mined, written, inherited, DDL followed);
    # the mirrored system tables are mined only; everything else is left alone.
    my %flags_of_obj;
    for my $o (@{ $snap{'sys-obj'} }) {
        my $owner = $user_name{ $o->{owner} } // '';
        $flags_of_obj{ $o->{obj} } = $replicated_user{$owner} ? 'YYYY'
                                   : $owner eq 'SYS' && $MIRRORED_SYSTEM_TABLE{ $o->{name} } ? 'YNNN'
                                   : 'NNNN';
    }
    my $common = sub {
        my ($flags) = @_;
        my @yn = split //, $flags // 'NNNN';
        return (VALID_FROM_SCN => $scn, VALID_TO_SCN => OPEN_SCN, MINE_ENABLED => $yn[0], MINE_OUT => $yn[1],
                MINE_INHERIT => $yn[2], MINE_DDL => $yn[3]);
    };
    # TAB$.COLS: the table's columns, numbered from 1 by COL# (hidden columns have COL# 0).
    my %cols;
    for my $c (@{ $snap{'sys-col'} }) {
        $cols{ $c->{obj} } = $c->{col} if $c->{col} > ($cols{ $c->{obj} } // 0);
    }

    my %rows;
    # USER$.TYPE#: 1 for a user (0 would be a role); the snapshot lists the owners, all users.
    $rows{'TSMKUSER$'} = [map {
        +{ USER_ => $_->{user}, NAME => $_->{name}, TYPE_ => 1, $common->($flags_of_user{ $_->{user} }),
           MINE_PLSQL => 'N' }
    } @{ $snap{'sys-user'} }];
    # SUBNAME: the snapshot's objects carry no partition name; NULL reads as "not a partition".
    $rows{'TSMKOBJ$'} = [map {
        +{ OBJ_ => $_->{obj}, DATAOBJ_ => $_->{'data-obj'}, OWNER_ => $_->{owner}, NAME => $_->{name},
           NAMESPACE => $NAMESPACE_OF_TYPE{ $_->{type} } // 1, SUBNAME => undef, TYPE_ => $_->{type},
           $common->($flags_of_obj{ $_->{obj} }) }
    } @{ $snap{'sys-obj'} }];
    # FILE#, BLOCK#: the segment header's address is not in the snapshot; 0 is what TAB$ holds for
    # a table whose segment is not created yet, and the engine finds rows by object ids, not by
    # these. BOBJ#: a clustered table (cluster key columns) lives in its cluster's segment, whose
    # data object id is the cluster's object id until the cluster is truncated (the system's
    # clusters never are); TAB#, the table's number in its cluster, cannot be told: NULL.
    $rows{'TSMKTAB$'} = [map {
        +{ OBJ_ => $_->{obj}, DATAOBJ_ => $_->{'data-obj'}, TS_ => $_->{ts}, FILE_ => 0, BLOCK_ => 0,
           BOBJ_ => $_->{'clu-cols'} > 0 ? $_->{'data-obj'} : undef, TAB_ => undef,
           COLS => $cols{ $_->{obj} } // 0, PROPERTY => _low64($_->{property}),
           $common->($flags_of_obj{ $_->{obj} }) }
    } @{ $snap{'sys-tab'} }];
    # The snapshot writes -1 for a NULL precision or scale; COL$ holds NULL (the engine reads it
    # back as -1). A scale of -1 with a precision is a real one (NUMBER(p,-1)) and stays.
    # SEGCOLLENGTH is the column's length in the segment, its declared length; OFFSET and
    # FIXEDSTORAGE are 0 in every COL$ row of a relational table.
    my $nchar_set = $data->{'nls-nchar-character-set'};
    $rows{'TSMKCOL$'} = [map {
        my $precision = $_->{precision} == -1 ? undef : $_->{precision};
        +{ OBJ_ => $_->{obj}, COL_ => $_->{col}, SEGCOL_ => $_->{'seg-col'}, SEGCOLLENGTH => $_->{length},
           OFFSET => 0, NAME => $_->{name}, TYPE_ => $_->{type}, LENGTH => $_->{length}, FIXEDSTORAGE => 0,
           PRECISION_ => $precision, SCALE => !defined $precision && $_->{scale} == -1 ? undef : $_->{scale},
           NULL_ => $_->{null}, CHARSETFORM => $_->{'charset-form'}, INTCOL_ => $_->{'int-col'},
           SPARE3 => _char_length($_, $nchar_set), $common->($flags_of_obj{ $_->{obj} }) }
    } @{ $snap{'sys-col'} }];
    # No IND$ rows in a snapshot: the index objects are in TSMKOBJ$, but not the tables they
    # belong to. The table is emptied all the same, so that no index of another dictionary stays.
    $rows{'TSMKIND$'} = [];
    # V$DATABASE: its DBID and NAME (the name the redo log headers carry, "context" in the
    # snapshot). The character sets have no mirror column; nothing in the engine reads them.
    $rows{'TSMKV_$DATABASE'} = [{ DBID => $dbid, NAME => $db_name, $common->('NNNN') }];
    return \%rows;
}

# Fills the mirror from a snapshot (snapshot_rows): every mirror table is replaced, in one
# transaction, once the whole snapshot has been checked. Errors start with NAME when given (the
# file's). Returns { TABLE => rows imported }.
sub import_snapshot {
    my ($dbh, $data, $name) = @_;
    my $rows = eval { snapshot_rows($data) };
    die defined $name ? "$name: $@" : $@ unless $rows;
    my $con_id = $data->{'con-id'};
    die(($name // 'snapshot') . ": con-id must be a whole number, not '$con_id'\n")
        if defined $con_id && $con_id !~ /\A[0-9]{1,5}\z/;
    my $count = import_rows($dbh, $rows);
    # The snapshot is of one container (a pluggable database when its id is 2 or more); it holds
    # no mirror schema to pair the system tables with.
    # The resetlogs count tells the database's incarnation, which the redo log headers carry too.
    my $resetlogs = $data->{resetlogs};
    $resetlogs = undef unless defined $resetlogs && _whole($resetlogs, 0, 4294967295);
    _set_mirror_info($dbh, source => 'snapshot', container_id => $con_id, container_name => $data->{'con-name'},
                     scn => $data->{scn}, resetlogs => $resetlogs);
    return $count;
}

# Reads a snapshot file and imports it (import_snapshot). Returns { TABLE => rows }.
sub import_snapshot_file {
    my ($dbh, $path) = @_;
    return import_snapshot($dbh, _read_json($path), $path);
}

# Whether DATA is a snapshot rather than rows of the mirror tables: it has the snapshot's keys.
sub is_snapshot {
    my ($data) = @_;
    return ref $data eq 'HASH' && grep({ exists $data->{$_} } qw(scn db-id sys-obj sys-tab sys-col sys-user)) ? 1 : 0;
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

=head1 IMPORT

Two JSON forms fill the mirror. Rows of the mirror tables themselves (the fixture writer's
dictionary output): C<{ "TSMKOBJ$": [ { "OBJ_": ..., ... } ], ... }>, each table named replaced.
Or a snapshot of the source's dictionary tables at one SCN: C<scn>, C<db-id>, C<context> (the
database's name), C<users> (the schemas replicated) and the row lists C<sys-user>, C<sys-obj>,
C<sys-tab>, C<sys-col> (other lists are not read). A snapshot replaces every mirror table; each
row is valid from C<scn> on and still valid (C<OPEN_SCN>). Either form is checked whole before
anything is written, and an error names the table or array, the row and the column or field.

C<open_mirror> refuses a file that exists and is not an SQLite database (or not a regular file),
naming it, and leaves it as it is.

=head1 FUNCTIONS

C<open_mirror(FILE)>, C<register_functions(DBH)>, C<import_rows(DBH, DATA)>,
C<import_json_file(DBH, FILE)> (either form below), C<import_snapshot(DBH, DATA [, NAME])>,
C<import_snapshot_file(DBH, FILE)>, C<snapshot_rows(DATA)> (the mirror rows a snapshot makes),
C<is_snapshot(DATA)>, C<load(DBH, %options)>, C<mirror_info(DBH)> (where the rows came from: a
snapshot's container id and name, SCN and resetlogs count), C<mirror_database(DBH)> (the
database record valid last: C<dbid>, C<name>), C<pack_row(VALUES)>, C<mirror_tables()>,
C<mirror_columns(TABLE)>, C<kinds()> (tables, columns, users, objects, database, indexes: the
record kinds in query order).

=cut
