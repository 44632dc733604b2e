package TsmTargetCompare;
# What an apply target must hold, and what it holds: the rows of the replicated tables as the
# source had them before the log (the fixture writer's --initial-rows), replayed with the
# committed changes (its --expected) into a model per table, compared with the target's rows
# read through DBI. Values come from the source as hex of Oracle's internal bytes; both sides are
# brought to one text form per column type so that equal values compare equal:
#   NUMBER     canonical decimal text (no leading or trailing zeros, no "-0")
#   DATE       'YYYY-MM-DD HH24:MI:SS'
#   VARCHAR2, CHAR, CLOB (UTF-8) and their national forms (UTF-16BE): character strings, an empty
#              string as NULL (Oracle stores one so), CHAR without its trailing blanks
#   RAW, BLOB  lower-case hex
#   NULL       undef
# Used by tools/target_compare.pl and its test.
use strict;
use warnings;
use Encode ();
use JSON::PP ();
use Exporter 'import';

our @EXPORT_OK = qw(read_json replicated_tables decode_number canonical_number decode_date source_value
                    target_value new_model add_rows apply_changes compare_tables seed_target read_target
                    target_table_name schema_of_option);

my $OPEN_SCN = 562949953421312;

sub read_json {
    my ($file) = @_;
    open my $fh, '<:raw', $file or die "$file: $!\n";
    local $/;
    my $text = <$fh>;
    my $data = eval { JSON::PP->new->utf8->decode($text) };
    die "$file: not JSON: $@" unless $data;
    return $data;
}

# ---- The dictionary --------------------------------------------------------------------------

# The replicated tables of a dictionary (the writer's --dictionary-json rows) as they stand now:
# { 'OWNER.NAME' => { owner, name, obj, columns => [{ col, name, type, form }] } }. Replicated:
# a table (type 2) that is written out, of a current user, with its current columns.
sub replicated_tables {
    my ($dict) = @_;
    my %user = map { $_->{USER_} => $_->{NAME} } grep { $_->{VALID_TO_SCN} == $OPEN_SCN } @{ $dict->{'TSMKUSER$'} // [] };
    my %tables;
    for my $o (@{ $dict->{'TSMKOBJ$'} // [] }) {
        next unless $o->{TYPE_} == 2 && ($o->{MINE_OUT} // '') eq 'Y' && $o->{VALID_TO_SCN} == $OPEN_SCN;
        my $owner = $user{ $o->{OWNER_} } // next;
        my @cols = sort { $a->{col} <=> $b->{col} }
            map { { col => $_->{COL_}, name => $_->{NAME}, type => $_->{TYPE_}, form => $_->{CHARSETFORM} // 0 } }
            grep { $_->{OBJ_} == $o->{OBJ_} && $_->{COL_} > 0 && $_->{VALID_TO_SCN} == $OPEN_SCN }
            @{ $dict->{'TSMKCOL$'} // [] };
        next unless @cols;
        $tables{"$owner.$o->{NAME}"} = { owner => $owner, name => $o->{NAME}, obj => $o->{OBJ_}, columns => \@cols };
    }
    return \%tables;
}

# The target's name of a source name: unquoted (upper-case) names are lower case there, quoted
# ones have their case swapped.
sub target_table_name {
    my ($name) = @_;
    return join '', map { /[A-Z]/ ? lc : /[a-z]/ ? uc : $_ } split //, $name;
}

# The source form of a --schema option, as tessmark target-init takes it: a plain name folds to
# upper case, a name in double quotes is taken as it is.
sub schema_of_option {
    my ($text) = @_;
    return $1 if $text =~ /\A"([^"]+)"\z/;
    die "--schema: '$text' is not a schema name\n" unless $text =~ /\A[A-Za-z][A-Za-z0-9_\$#]*\z/;
    return uc $text;
}

# ---- Values ----------------------------------------------------------------------------------

# Oracle NUMBER bytes (hex) as canonical decimal text. The first byte holds the sign and the
# base-100 exponent (0xC1 + e when positive, 0x3E - e when negative, 0x80 alone for zero); each
# further byte one base-100 digit (d + 1 when positive, 101 - d when negative, where a negative
# number shorter than 21 bytes ends with 102). Infinities come out as '~' and '-~'.
sub decode_number {
    my ($hex) = @_;
    return undef unless defined $hex && length $hex;
    my @b = map { hex } unpack '(A2)*', $hex;
    return '0' if @b == 1 && $b[0] == 0x80;
    my ($negative, $exp, @digits);
    if ($b[0] & 0x80) {
        return '~' if $b[0] == 0xFF && @b == 2 && $b[1] == 101;
        $exp = $b[0] - 0xC1;
        @digits = map { $_ - 1 } @b[1 .. $#b];
    } else {
        return '-~' if $b[0] == 0;
        $negative = 1;
        $exp = 0x3E - $b[0];
        my @m = @b[1 .. $#b];
        pop @m if @m && $m[-1] == 102;
        @digits = map { 101 - $_ } @m;
    }
    die "NUMBER $hex: a digit out of range\n" if grep { $_ < 0 || $_ > 99 } @digits;
    my $text = join '', map { sprintf '%02d', $_ } @digits;
    # The decimal point comes after exp + 1 digit pairs.
    my $point = 2 * ($exp + 1);
    if ($point < 0) {
        $text = ('0' x -$point) . $text;
        $point = 0;
    }
    $text .= '0' x ($point - length $text) if $point > length $text;
    my ($int, $frac) = (substr($text, 0, $point), substr($text, $point));
    return canonical_number(($negative ? '-' : '') . ($int eq '' ? '0' : $int) . ($frac eq '' ? '' : ".$frac"));
}

# A decimal number's text without leading zeros, trailing zeros of its fraction, a "+" or a
# negative zero. Text that is no plain decimal number comes back as it is.
sub canonical_number {
    my ($t) = @_;
    return undef unless defined $t;
    $t =~ s/\A\s+|\s+\z//g;
    return $t unless $t =~ /\A([+-]?)([0-9]*)(?:\.([0-9]*))?\z/ && length($2 . ($3 // ''));
    my ($sign, $int, $frac) = ($1, $2, $3 // '');
    $int =~ s/\A0+//;
    $frac =~ s/0+\z//;
    $int = '0' if $int eq '';
    return '0' if $int eq '0' && $frac eq '';
    return ($sign eq '-' ? '-' : '') . $int . ($frac eq '' ? '' : ".$frac");
}

# Oracle DATE bytes (hex: century + 100, year of the century + 100, month, day, hour + 1,
# minute + 1, second + 1) as 'YYYY-MM-DD HH24:MI:SS'.
sub decode_date {
    my ($hex) = @_;
    return undef unless defined $hex && length $hex;
    my @b = map { hex } unpack '(A2)*', $hex;
    die "DATE $hex: not 7 bytes\n" unless @b == 7;
    my $year = ($b[0] - 100) * 100 + ($b[1] - 100);
    return sprintf '%04d-%02d-%02d %02d:%02d:%02d', $year, $b[2], $b[3], $b[4] - 1, $b[5] - 1, $b[6] - 1;
}

my %TEXT_TYPE = map { $_ => 1 } 1, 96, 112;    # VARCHAR2, CHAR, CLOB (national with form 2)
my %BYTES_TYPE = map { $_ => 1 } 23, 113;      # RAW, BLOB

# A source value (hex of Oracle's bytes, or undef) of column COL in the common form.
sub source_value {
    my ($col, $hex) = @_;
    return undef unless defined $hex;
    my $t = $col->{type};
    return decode_number($hex) if $t == 2;
    return decode_date($hex) if $t == 12;
    return lc $hex if $BYTES_TYPE{$t};
    if ($TEXT_TYPE{$t}) {
        my $bytes = pack 'H*', $hex;
        my $s = Encode::decode($col->{form} == 2 ? 'UTF-16BE' : 'UTF-8', $bytes, Encode::FB_CROAK);
        $s =~ s/ +\z// if $t == 96;    # CHAR: the target's text form drops the padding
        return length $s ? $s : undef;
    }
    return lc $hex;    # a type this does not decode: compared as it is
}

# A value read from the target (by the select list of read_target) in the common form.
sub target_value {
    my ($col, $text) = @_;
    return undef unless defined $text;
    my $t = $col->{type};
    return canonical_number($text) if $t == 2;
    return lc $text if $BYTES_TYPE{$t};
    if ($TEXT_TYPE{$t}) {
        $text =~ s/ +\z// if $t == 96;
        return length $text ? $text : undef;
    }
    return $text;
}

# ---- The model -------------------------------------------------------------------------------

# One model per replicated table, rows { colid => hex or undef } in components: a component holds
# the alternatives for a group of rows, each alternative a list of rows of the same length. A
# row whose image is known is a component of one alternative of one row. A change without key
# columns whose old values match several rows that differ (a table without supplemental keys,
# whose updates log only the changed columns) cannot tell which row the source changed: the
# components of those rows become one, with an alternative per choice. A later change that
# matches in some alternatives only (a delete logs every column) drops the others; rows that
# every alternative holds leave the component as known rows again. The target is right if it
# holds the known rows and one alternative of each component.
my $MAX_ALTERNATIVES = 256;

sub new_model {
    my ($tables) = @_;
    return { tables => $tables,
             t => { map { $_ => { comps => [], ambiguous => 0, problems => [] } } keys %$tables },
             unknown => {} };
}

sub _slot {
    my ($model, $owner, $table) = @_;
    my $name = "$owner.$table";
    return $model->{t}{$name} if $model->{t}{$name};
    ++$model->{unknown}{$name};
    return undef;
}

sub _hex { my ($v) = @_; return defined $v && length $v ? lc $v : undef }

sub _row_of {
    my ($model, $name, $columns) = @_;
    my %row = map { $_->{col} => undef } @{ $model->{tables}{$name}{columns} };
    $row{ $_->[0] } = _hex($_->[1]) for @$columns;
    return \%row;
}

sub _row_key { my ($row) = @_; return join "\x1f", map { $_ . '=' . ($row->{$_} // "\x00") } sort { $a <=> $b } keys %$row }
sub _rows_key { my ($rows) = @_; return join "\x1e", sort map { _row_key($_) } @$rows }

sub _matches {
    my ($row, $match) = @_;
    for (@$match) {
        my $v = $row->{ $_->[0] };
        return 0 if defined $v ? !defined $_->[1] || $v ne $_->[1] : defined $_->[1];
    }
    return 1;
}

# The rows that exist before the log: [{ owner, table, columns => [[colid, hex|null]] }].
sub add_rows {
    my ($model, $rows) = @_;
    for my $r (@$rows) {
        my $slot = _slot($model, $r->{owner}, $r->{table}) or next;
        push @{ $slot->{comps} }, { alts => [[_row_of($model, "$r->{owner}.$r->{table}", $r->{columns})]] };
    }
    return;
}

# Rows every alternative of a component holds leave it as known rows; a component left with one
# alternative is known throughout. Returns the components that take its place.
sub _settle {
    my ($comp) = @_;
    my @alts = @{ $comp->{alts} };
    my %common;
    my $first = 1;
    for my $alt (@alts) {
        my %here;
        ++$here{ _row_key($_) } for @$alt;
        if ($first) { %common = %here; $first = 0; next }
        for (keys %common) { $common{$_} = $here{$_} // 0 if ($here{$_} // 0) < $common{$_} }
    }
    my @known;
    if (grep { $_ } values %common) {
        for my $i (0 .. $#alts) {
            my %take = %common;
            my @rest;
            for my $row (@{ $alts[$i] }) {
                my $k = _row_key($row);
                if ($take{$k}) { --$take{$k}; push @known, $row if !$i } else { push @rest, $row }
            }
            $alts[$i] = \@rest;
        }
    }
    my @out = map { { alts => [[$_]] } } @known;
    if (@alts == 1) {
        push @out, map { { alts => [[$_]] } } @{ $alts[0] };
    } elsif (@{ $alts[0] }) {
        push @out, { alts => \@alts };
    }
    return @out;
}

# The committed changes in commit order. An update or delete goes to the row whose key columns
# (the change's "key", else its old values) match (see above when several do). A change that
# finds no row anywhere is a problem of the table. Beyond $MAX_ALTERNATIVES alternatives of a
# component the rest are not followed.
sub apply_changes {
    my ($model, $changes) = @_;
    my $n = 0;
    for my $c (@$changes) {
        ++$n;
        my $slot = _slot($model, $c->{owner}, $c->{table}) or next;
        my $name = "$c->{owner}.$c->{table}";
        if ($c->{operation} eq 'insert') {
            push @{ $slot->{comps} }, { alts => [[_row_of($model, $name, $c->{new})]] };
            next;
        }
        my @match = map { [$_->[0], _hex($_->[1])] } @{ @{ $c->{key} // [] } ? $c->{key} : $c->{old} };
        my $changed = sub {
            my ($row) = @_;
            my %new = %$row;
            $new{ $_->[0] } = _hex($_->[1]) for @{ $c->{new} };
            return \%new;
        };
        my @involved = grep {
            my $comp = $slot->{comps}[$_];
            grep { my $alt = $_; grep { _matches($_, \@match) } @$alt } @{ $comp->{alts} }
        } 0 .. $#{ $slot->{comps} };
        if (!@involved) {
            push @{ $slot->{problems} }, sprintf('change %d (%s): no row with %s', $n, $c->{operation},
                                                 join(', ', map { "$_->[0]=" . ($_->[1] // 'NULL') } @match));
            next;
        }
        # The common case: one known row.
        if (@involved == 1 && @{ $slot->{comps}[ $involved[0] ]{alts} } == 1
            && @{ $slot->{comps}[ $involved[0] ]{alts}[0] } == 1) {
            my $comp = $slot->{comps}[ $involved[0] ];
            if ($c->{operation} eq 'delete') { splice @{ $slot->{comps} }, $involved[0], 1 }
            else { $comp->{alts}[0][0] = $changed->($comp->{alts}[0][0]) }
            next;
        }
        # Every combination of the involved components' alternatives, with the change applied to
        # each distinct row that matches in it.
        my @combos = ([]);
        for my $i (@involved) {
            @combos = map { my $c = $_; map { [@$c, @$_] } @{ $slot->{comps}[$i]{alts} } } @combos;
            if (@combos > $MAX_ALTERNATIVES) {
                splice @combos, $MAX_ALTERNATIVES;
                $slot->{dropped} = 1;
            }
        }
        my (@alts, %seen_alt);
        for my $combo (@combos) {
            my %seen;
            for my $i (grep { _matches($combo->[$_], \@match) } 0 .. $#$combo) {
                next if $seen{ _row_key($combo->[$i]) }++;
                my @alt = @$combo;
                if ($c->{operation} eq 'delete') { splice @alt, $i, 1 } else { $alt[$i] = $changed->($alt[$i]) }
                push @alts, \@alt unless $seen_alt{ _rows_key(\@alt) }++;
            }
        }
        if (@alts > $MAX_ALTERNATIVES) {
            splice @alts, $MAX_ALTERNATIVES;
            $slot->{dropped} = 1;
        }
        ++$slot->{ambiguous} if @alts > 1;
        my %gone = map { $_ => 1 } @involved;
        $slot->{comps} = [(map { $slot->{comps}[$_] } grep { !$gone{$_} } 0 .. $#{ $slot->{comps} }),
                          _settle({ alts => \@alts })];
    }
    return;
}

# ---- The target ------------------------------------------------------------------------------

sub _select_expression {
    my ($dbh, $col) = @_;
    my $q = $dbh->quote_identifier(target_table_name($col->{name}));
    return "pg_catalog.to_char($q, 'YYYY-MM-DD HH24:MI:SS')" if $col->{type} == 12;
    return "pg_catalog.encode($q, 'hex')" if $BYTES_TYPE{ $col->{type} };
    return "$q\:\:text";
}

sub _qualified {
    my ($dbh, $table, $schema) = @_;
    return $dbh->quote_identifier(target_table_name($schema // $table->{owner})) . '.'
         . $dbh->quote_identifier(target_table_name($table->{name}));
}

# The rows of a table on the target, each { colid => value in the common form }.
sub read_target {
    my ($dbh, $table, $schema) = @_;
    my @cols = @{ $table->{columns} };
    my $sql = 'select ' . join(', ', map { _select_expression($dbh, $_) } @cols) . ' from ' . _qualified($dbh, $table, $schema);
    my @rows;
    for my $r (@{ $dbh->selectall_arrayref($sql) }) {
        push @rows, { map { $cols[$_]{col} => target_value($cols[$_], $r->[$_]) } 0 .. $#cols };
    }
    return \@rows;
}

# Inserts the rows that exist before the log into the target's tables, in one transaction.
# Returns the number of rows per table ('OWNER.NAME' => n).
sub seed_target {
    my ($dbh, $tables, $rows, $schema) = @_;
    my %count;
    my $auto = $dbh->{AutoCommit};
    $dbh->begin_work if $auto;
    for my $r (@$rows) {
        my $name = "$r->{owner}.$r->{table}";
        my $table = $tables->{$name} or die "$name: no such replicated table in the dictionary\n";
        my %given = map { $_->[0] => $_->[1] } @{ $r->{columns} };
        my @cols = grep { defined $given{ $_->{col} } } @{ $table->{columns} };
        my $sql = sprintf 'insert into %s (%s) values (%s)', _qualified($dbh, $table, $schema),
            join(', ', map { $dbh->quote_identifier(target_table_name($_->{name})) } @cols),
            join(', ', map { $BYTES_TYPE{ $_->{type} } ? "pg_catalog.decode(?, 'hex')" : '?' } @cols);
        $dbh->do($sql, undef, map { source_value($_, $given{ $_->{col} }) } @cols);
        ++$count{$name};
    }
    $dbh->commit if $auto;
    return \%count;
}

# ---- Comparing -------------------------------------------------------------------------------

sub _normal_row {
    my ($table, $row) = @_;
    return { map { $_->{col} => source_value($_, $row->{ $_->{col} }) } @{ $table->{columns} } };
}

sub _text_of { my ($v) = @_; return defined $v ? "'$v'" : 'NULL' }

sub _row_text {
    my ($table, $row) = @_;
    return '(' . join(', ', map { _text_of($row->{ $_->{col} }) } @{ $table->{columns} }) . ')';
}

# The differences of two lists of normalised rows: [missing rows, unexpected rows], each a list.
sub _differences {
    my ($want, $got) = @_;
    my %left;
    push @{ $left{ _row_key($_) } }, $_ for @$got;
    my @missing;
    for my $r (@$want) {
        my $k = _row_key($r);
        if ($left{$k} && @{ $left{$k} }) { shift @{ $left{$k} } } else { push @missing, $r }
    }
    return [\@missing, [map { @$_ } values %left]];
}

# Missing and unexpected rows that differ in fewer than half of their columns, paired as changed
# rows: [[missing, unexpected, [differing columns]]], and the rest.
sub _pairs {
    my ($table, $missing, $unexpected) = @_;
    my @cols = @{ $table->{columns} };
    my (@pairs, %taken);
    my @left_missing;
    for my $m (@$missing) {
        my ($best, $best_diff);
        for my $i (0 .. $#$unexpected) {
            next if $taken{$i};
            my @d = grep { (_text_of($m->{ $_->{col} })) ne (_text_of($unexpected->[$i]{ $_->{col} })) } @cols;
            ($best, $best_diff) = ($i, \@d) if 2 * @d < @cols && (!$best_diff || @d < @$best_diff);
        }
        if (defined $best) {
            $taken{$best} = 1;
            push @pairs, [$m, $unexpected->[$best], $best_diff];
        } else {
            push @left_missing, $m;
        }
    }
    return (\@pairs, \@left_missing, [map { $unexpected->[$_] } grep { !$taken{$_} } 0 .. $#$unexpected]);
}

# The model's rows of a table for a target: the known rows and, of each component with
# alternatives, one alternative all of whose rows the target holds, every target row used once.
# Returns the rows chosen (normalised) and whether they are exactly the target's rows; when no
# choice is, the alternatives that fit best.
sub _choose {
    my ($table, $slot, $got) = @_;
    my %avail;
    ++$avail{ _row_key($_) } for @$got;
    my (@known, @open);
    for my $comp (@{ $slot->{comps} }) {
        if (@{ $comp->{alts} } == 1) { push @known, map { _normal_row($table, $_) } @{ $comp->{alts}[0] } }
        else { push @open, [map { [map { _normal_row($table, $_) } @$_] } @{ $comp->{alts} }] }
    }
    my $fits = 1;
    for (@known) { my $k = _row_key($_); if ($avail{$k}) { --$avail{$k} } else { $fits = 0 } }
    my @chosen;
    my $steps = 0;
    my $search;
    $search = sub {
        my ($i) = @_;
        return !grep { $_ } values %avail if $i == @open;
        return 0 if ++$steps > 100_000;
        for my $alt (@{ $open[$i] }) {
            my @keys = map { _row_key($_) } @$alt;
            my %need;
            ++$need{$_} for @keys;
            next if grep { ($avail{$_} // 0) < $need{$_} } keys %need;
            $avail{$_} -= $need{$_} for keys %need;
            $chosen[$i] = $alt;
            my $ok = $search->($i + 1);
            $avail{$_} += $need{$_} for keys %need;
            return 1 if $ok;
        }
        return 0;
    };
    return ([@known, map { @$_ } @chosen], 1) if $fits && $search->(0);
    # No exact fit: for the report, each component's alternative with the most rows the target has.
    my %left;
    ++$left{ _row_key($_) } for @$got;
    --$left{ _row_key($_) } for @known;
    my @best;
    for my $alts (@open) {
        my ($best, $score);
        for my $alt (@$alts) {
            my $s = grep { ($left{ _row_key($_) } // 0) > 0 } @$alt;
            ($best, $score) = ($alt, $s) if !defined $score || $s > $score;
        }
        --$left{ _row_key($_) } for @$best;
        push @best, @$best;
    }
    return ([@known, @best], 0);
}

# Compares the model with the target (read through $dbh). Returns (lines, differences): a line
# per table and a summary line; differences counts the tables that differ or could not be
# compared. Options: schema (the target schema of every table), examples (rows shown each way).
sub compare_tables {
    my ($dbh, $model, %o) = @_;
    my $examples = $o{examples} // 3;
    my (@lines, $differ);
    for my $name (sort keys %{ $model->{unknown} }) {
        push @lines, "$name: $model->{unknown}{$name} rows or changes of a table that is not replicated in the dictionary";
        ++$differ;
    }
    for my $name (sort keys %{ $model->{tables} }) {
        my $table = $model->{tables}{$name};
        my $slot = $model->{t}{$name};
        my $got = read_target($dbh, $table, $o{schema});
        my ($want, $fits) = _choose($table, $slot, $got);
        my $note = '';
        if ($slot->{ambiguous}) {
            my $open = grep { @{ $_->{alts} } > 1 } @{ $slot->{comps} };
            $note = sprintf ' (%d change%s without a key matched several rows; %d group%s of rows left open%s)',
                $slot->{ambiguous}, $slot->{ambiguous} == 1 ? '' : 's', $open, $open == 1 ? '' : 's',
                $slot->{dropped} ? ', some choices not followed' : '';
        }
        if ($fits && !@{ $slot->{problems} }) {
            push @lines, sprintf('%s: %d row%s, equal%s', $name, scalar @$got, @$got == 1 ? '' : 's', $note);
            next;
        }
        ++$differ;
        my ($pairs, $missing, $unexpected) = _pairs($table, @{ _differences($want, $got) });
        my @what;
        push @what, scalar(@$pairs) . ' changed' if @$pairs;
        push @what, scalar(@$missing) . ' missing' if @$missing;
        push @what, scalar(@$unexpected) . ' unexpected' if @$unexpected;
        push @what, scalar(@{ $slot->{problems} }) . ' changes that found no row' if @{ $slot->{problems} };
        push @lines, sprintf('%s: %d rows expected, %d on the target: %s%s', $name, scalar @$want, scalar @$got,
                             join(', ', @what), $note);
        my $show = sub {
            my ($label, $list, $text) = @_;
            my $last = $#$list < $examples - 1 ? $#$list : $examples - 1;
            push @lines, map { "  $label: " . $text->($_) } @$list[0 .. $last];
            push @lines, sprintf('  ... %d more %s', @$list - $examples, $label) if @$list > $examples;
        };
        $show->('changed', $pairs, sub {
            my ($m, $u, $cols) = @{ $_[0] };
            return _row_text($table, $m) . ': ' . join(', ', map {
                sprintf '%s %s on the target, expected %s', $_->{name}, _text_of($u->{ $_->{col} }), _text_of($m->{ $_->{col} })
            } @$cols);
        });
        $show->('missing', $missing, sub { _row_text($table, $_[0]) });
        $show->('unexpected', $unexpected, sub { _row_text($table, $_[0]) });
        $show->('problem', $slot->{problems}, sub { $_[0] });
    }
    my $tables = keys %{ $model->{tables} };
    push @lines, $differ ? sprintf('%d of %d tables differ', $differ, $tables)
                         : sprintf('all %d tables equal', $tables);
    return (\@lines, $differ // 0);
}

1;
