package Orvane::Tessmark::Target;
# Preparing a target database for apply (tessmark target-init): the apply engine's own objects
# from the shipped apply/sql/tsmkapply_objects.sql, the replicated tables as the mine's dictionary
# mirror describes them, and their TSMKAPPLY_DICT_TABLES rows. The statements are Oracle's
# dialect; they run through the apply engine's target session (the OCI stand-in translates them
# for its PostgreSQL backend).
use strict;
use warnings;

use File::Basename ();
use File::Spec ();

our $VERSION = '0.01';

# The version of a dictionary row still valid: 2^49 (as in the mirror).
use constant OPEN_SCN => 562949953421312;

my $E = 'Orvane::Tessmark::ApplyEngine::';
sub _engine { my $name = shift; no strict 'refs'; return &{"$E$name"}(@_) }

# ---- Names -----------------------------------------------------------------------------------

# Words a bare name must not be: Oracle's reserved words, and those of the PostgreSQL stand-in
# that Oracle does not reserve (quoting an upper-case name changes nothing on Oracle).
my %RESERVED = map { $_ => 1 } qw(
    ACCESS ADD ALL ALTER AND ANY AS ASC AUDIT BETWEEN BY CHAR CHECK CLUSTER COLUMN COLUMN_VALUE
    COMMENT COMPRESS CONNECT CREATE CURRENT DATE DECIMAL DEFAULT DELETE DESC DISTINCT DROP ELSE
    EXCLUSIVE EXISTS FILE FLOAT FOR FROM GRANT GROUP HAVING IDENTIFIED IMMEDIATE IN INCREMENT
    INDEX INITIAL INSERT INTEGER INTERSECT INTO IS LEVEL LIKE LOCK LONG MAXEXTENTS MINUS MLSLABEL
    MODE MODIFY NESTED_TABLE_ID NOAUDIT NOCOMPRESS NOT NOWAIT NULL NUMBER OF OFFLINE ON ONLINE
    OPTION OR ORDER PCTFREE PRIOR PUBLIC RAW RENAME RESOURCE REVOKE ROW ROWID ROWNUM ROWS SELECT
    SESSION SET SHARE SIZE SMALLINT START SUCCESSFUL SYNONYM SYSDATE TABLE THEN TO TRIGGER UID
    UNION UNIQUE UPDATE USER VALIDATE VALUES VARCHAR VARCHAR2 VIEW WHENEVER WHERE WITH
    ANALYSE ANALYZE ARRAY ASYMMETRIC BOTH CASE CAST COLLATE CONSTRAINT CURRENT_CATALOG
    CURRENT_DATE CURRENT_ROLE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER DEFERRABLE DO END
    EXCEPT FALSE FETCH FOREIGN INITIALLY LATERAL LEADING LIMIT LOCALTIME LOCALTIMESTAMP OFFSET
    ONLY PLACING PRIMARY REFERENCES RETURNING SESSION_USER SOME SYMMETRIC TRAILING TRUE USING
    VARIADIC WINDOW
);

# A name as SQL text: bare when it is a plain upper-case identifier (letters, digits, underscores)
# that no dialect reserves, else quoted with embedded quotes doubled.
sub sql_name {
    my ($name) = @_;
    return $name if $name =~ /\A[A-Z][A-Z0-9_]*\z/ && !$RESERVED{$name};
    (my $q = $name) =~ s/"/""/g;
    return qq{"$q"};
}

# A schema name given on the command line, as the database stores it: a plain name folds to
# upper case, a name in double quotes is taken as it is.
sub schema_name_of_option {
    my ($text) = @_;
    return $1 if $text =~ /\A"([^"]+)"\z/;
    die "--schema: '$text' is not a schema name (write a name that is not a plain identifier in double quotes)\n"
        unless $text =~ /\A[A-Za-z][A-Za-z0-9_\$#]*\z/;
    return uc $text;
}

sub sql_literal {
    my ($text) = @_;
    return 'NULL' unless defined $text;
    (my $q = $text) =~ s/'/''/g;
    return "'$q'";
}

# ---- Connections -----------------------------------------------------------------------------

# USER[/PASSWORD]@TNS: (user, password, tns). The user and password hold no '/' or '@'.
sub parse_connect {
    my ($text) = @_;
    my ($user, $password, $tns) = $text =~ m{\A([^/@]*)(?:/([^@]*))?\@(.+)\z}s
        or die "--target expects USER[/PASSWORD]\@TNS\n";
    return ($user, $password // '', $tns);
}

# ---- Column types ----------------------------------------------------------------------------

# The Oracle type of a TSMKCOL$ row (a hash of its columns), or undef with the reason for a type
# no table of this engine's targets is created with.
sub column_type {
    my ($c) = @_;
    my ($type, $len, $p, $s, $form) = @{$c}{qw(TYPE_ LENGTH PRECISION_ SCALE CHARSETFORM)};
    my $national = ($form // 0) == 2;
    # National character columns are declared in characters (SPARE3), others in bytes: the byte
    # length holds every value of the source column whatever its length semantics.
    my $chars = $c->{SPARE3} || ($national ? int(($len // 0) / 2) : $len);
    if ($type == 1) {
        return $national ? "NVARCHAR2($chars)" : "VARCHAR2($len BYTE)";
    }
    if ($type == 96) {
        return $national ? "NCHAR($chars)" : "CHAR($len BYTE)";
    }
    if ($type == 2) {
        return 'NUMBER' if !defined $p && !defined $s;
        return 'NUMBER(*,0)' if !defined $p && defined $s && $s == 0;
        return "FLOAT($p)" if defined $p && (!defined $s || $s == -127);
        return defined $s ? "NUMBER($p,$s)" : "NUMBER($p)";
    }
    my %simple = (8 => 'LONG', 12 => 'DATE', 24 => 'LONG RAW', 100 => 'BINARY_FLOAT', 101 => 'BINARY_DOUBLE',
                  113 => 'BLOB', 114 => 'BFILE');
    return $simple{$type} if $simple{$type};
    return "RAW($len)" if $type == 23;
    return $national ? 'NCLOB' : 'CLOB' if $type == 112;
    my $fs = $s // 6;
    return "TIMESTAMP($fs)" if $type == 180;
    return "TIMESTAMP($fs) WITH TIME ZONE" if $type == 181;
    return "TIMESTAMP($fs) WITH LOCAL TIME ZONE" if $type == 231;
    return 'INTERVAL YEAR(' . ($p // 2) . ') TO MONTH' if $type == 182;
    return 'INTERVAL DAY(' . ($p // 2) . ") TO SECOND($fs)" if $type == 183;
    return (undef, "type $type has no column type here");
}

# ---- The mirror ------------------------------------------------------------------------------

# The replicated tables as the mirror holds them now: [{ obj, owner, name, columns => [[name,
# type text, not null]], parts => [object ids of its partitions] }], by owner and name. Dies
# naming the table and column when a column's type cannot be created.
sub replicated_tables {
    my ($mirror) = @_;
    my $open = OPEN_SCN;
    my $tables = $mirror->selectall_arrayref(
        qq{select o."OBJ_", u."NAME", o."NAME" from "TSMKOBJ\$" o join "TSMKUSER\$" u on u."USER_" = o."OWNER_"
           where o."TYPE_" = 2 and o."MINE_OUT" = 'Y' and o."VALID_TO_SCN" = $open and u."VALID_TO_SCN" = $open
           order by u."NAME", o."NAME"});
    my @out;
    for my $t (@$tables) {
        my ($obj, $owner, $name) = @$t;
        my $cols = $mirror->selectall_arrayref(
            qq{select * from "TSMKCOL\$" where "OBJ_" = ? and "COL_" > 0 and "VALID_TO_SCN" = $open order by "COL_"},
            { Slice => {} }, $obj);
        die "The dictionary mirror has no columns of table $owner.$name (object $obj)\n" unless @$cols;
        my @columns;
        for my $c (@$cols) {
            my ($text, $why) = column_type($c);
            die "Table $owner.$name, column $c->{NAME}: $why\n" unless defined $text;
            push @columns, [$c->{NAME}, $text, $c->{NULL_} ? 1 : 0];
        }
        # Partitions carry their own object ids in the changes: they need rows of their own.
        my $parts = $mirror->selectcol_arrayref(
            qq{select "OBJ_" from "TSMKOBJ\$" where "TYPE_" in (19, 34) and "OWNER_" = (select "OWNER_" from "TSMKOBJ\$"
               where "OBJ_" = ? and "VALID_TO_SCN" = $open) and "NAME" = ? and "VALID_TO_SCN" = $open order by 1},
            undef, $obj, $name);
        push @out, { obj => $obj, owner => $owner, name => $name, columns => \@columns, parts => $parts };
    }
    return \@out;
}

sub create_table_sql {
    my ($t, $schema) = @_;
    my $cols = join ",\n", map { sprintf '  %s %s%s', sql_name($_->[0]), $_->[1], $_->[2] ? ' NOT NULL' : '' }
        @{ $t->{columns} };
    return sprintf "CREATE TABLE %s.%s (\n%s\n)", sql_name($schema // $t->{owner}), sql_name($t->{name}), $cols;
}

# ---- The engine's objects --------------------------------------------------------------------

# The shipped file of the engine's objects: beside this module in a build, else in the source tree.
sub objects_sql_file {
    my $here = File::Basename::dirname(File::Spec->rel2abs(__FILE__));
    for my $f ("$here/tsmkapply_objects.sql", "$here/../../../../apply/sql/tsmkapply_objects.sql") {
        return $f if -f $f;
    }
    die "tsmkapply_objects.sql not found beside $here\n";
}

# Its statements: each SQL statement ends with ";" at the end of a line (the ";" is not part of
# it), a PL/SQL unit (a statement that begins with CREATE ... PACKAGE) with a line holding "/"
# alone; lines beginning with "--" are comments.
sub objects_statements {
    my ($file) = @_;
    open my $fh, '<', $file or die "$file: $!\n";
    my (@statements, $text, $plsql);
    $text = '';
    while (my $line = <$fh>) {
        chomp $line;
        next if $line =~ /\A--/ || ($text eq '' && $line !~ /\S/);
        $plsql = $line =~ /\A\s*CREATE\b.*\bPACKAGE\b/i if $text !~ /\S/;
        if ($plsql && $line eq '/') {
            push @statements, $text;
            $text = '';
            next;
        }
        $text .= "$line\n";
        if (!$plsql && $line =~ /;\s*\z/) {
            $text =~ s/;\s*\z//;
            push @statements, $text;
            $text = '';
        }
    }
    die "$file: the last statement has no end\n" if $text =~ /\S/;
    return \@statements;
}

# ---- target-init -----------------------------------------------------------------------------

# Creates the objects on the target. Options: connect (USER[/PASSWORD]@TNS), mirror (DBI handle),
# schema (stored form, or undef: each table in its source owner's schema), instantiation_scn,
# on_step (called with a line of progress). Returns { objects => n, tables => n, rows => n }.
# Every statement is prepared before the first runs; a failed one stops the run with the
# target's error and the statement.
sub init_target {
    my (%o) = @_;
    my $tables = replicated_tables($o{mirror});
    my $objects = objects_statements(objects_sql_file());
    my @rows;
    for my $t (@$tables) {
        push @rows, map {
            sprintf 'INSERT INTO TSMKAPPLY_DICT_TABLES (SOURCE_OBJECT_ID, RENAME_SCHEMA_NAME, INSTANTIATION_SCN, '
                  . 'VALID_FROM_SCN, VALID_TO_SCN) VALUES (%d, %s, %s, 0, %s)', $_, sql_literal($o{schema}),
                $o{instantiation_scn}, OPEN_SCN
        } $t->{obj}, @{ $t->{parts} };
    }
    my $step = $o{on_step} // sub { };

    my $session = _engine('apply_target_logon', parse_connect($o{connect}));
    my $ok = eval {
        my $run = sub {
            my ($sql) = @_;
            my ($code, $text) = _engine('apply_target_execute', $session, $sql);
            if ($code) {
                $text =~ s/\s+\z//;
                die "The target refused a statement: $text\n$sql\n";
            }
        };
        $run->($_) for @$objects;
        $step->(sprintf "target-init: %d objects of the apply engine created\n", scalar @$objects);
        for my $t (@$tables) {
            $run->(create_table_sql($t, $o{schema}));
            $step->(sprintf "target-init: table %s.%s created (%d columns)\n", $o{schema} // $t->{owner}, $t->{name},
                    scalar @{ $t->{columns} });
        }
        $run->($_) for @rows;
        _engine('apply_target_commit', $session);
        1;
    };
    my $error = $@;
    _engine('apply_target_logoff', $session);
    die $error unless $ok;
    return { objects => scalar @$objects, tables => scalar @$tables, rows => scalar @rows };
}

1;
