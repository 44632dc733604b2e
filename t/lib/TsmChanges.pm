package TsmChanges;
# The row changes a PLOG holds, read through the dump tool's JSON, in the form the fixture
# writer states its expectations in:
#   {"xid": "%04x.%03x.%08x", "commit_scn": N, "operation": "insert"|"update"|"delete",
#    "obj_id": N, "owner": "APP", "table": "NAME",
#    "old": [[colid, "hex"|null], ...], "new": [...], "key": [...]}
# and a comparison of two such lists that reads as a list of differences.
#
# How entries become changes, as the apply side reads them: the miner streams a transaction's
# row entries (ETYPE_LCR_DATA insert/update/delete) into the PLOG as they become complete, and
# writes the transaction's end (commit or rollback) after them. A row entry belongs to the
# transaction its TAG_XID names; one without TAG_XID is taken by the next end entry. A rollback
# to a savepoint cancels the transaction's entries written before it from the savepoint on (key
# PLOG sequence x 1,000,000,000 + TAG_LCR_SEQUENCE_ID at or above TAG_SAVEPOINT_ID). At the
# commit the entries left are the committed changes, in the order they were written; at a
# rollback they are dropped. Each column is a TAG_COL_ID followed by one value tag (old, new or
# supplemental key value; hex, null when empty), with the column's name and type possibly
# between them. The object's owner and name may be written only with its first entry in a PLOG:
# they are carried forward by object id.
use strict;
use warnings;
use Exporter 'import';
use JSON::PP ();

use TsmTest qw(run_program);

our @EXPORT_OK = qw(committed_changes rolled_back_entries plog_changes parse_dump lcr_changes parse_lcr_dump compare_changes);

my %OPERATION = (ESTYPE_LCR_INSERT => 'insert', ESTYPE_LCR_UPDATE => 'update', ESTYPE_LCR_DELETE => 'delete');
my %VALUE_LIST = (TAG_COL_OLD_VALUE => 'old', TAG_COL_NEW_VALUE => 'new', TAG_COL_SUPLOG_VALUE => 'key');

# The PLOG through `DUMP_TOOL --json`, parsed (see parse_dump). Dies when the tool does not read
# the file to its footer.
sub plog_changes {
    my ($dump_tool, $plog) = @_;
    my ($rc, $out, $err) = run_program($dump_tool, '--json', $plog);
    die "$dump_tool --json $plog: exit $rc: $err" if $rc != 0;
    return parse_dump($out);
}

# The committed row changes of the PLOG, in the order they were written.
sub committed_changes {
    my ($dump_tool, $plog) = @_;
    return @{ plog_changes($dump_tool, $plog)->{committed} };
}

# Row changes written for transactions that were rolled back (the apply side skips them); each
# with "rollback_scn" in place of "commit_scn".
sub rolled_back_entries {
    my ($dump_tool, $plog) = @_;
    return @{ plog_changes($dump_tool, $plog)->{rolled_back} };
}

# Parses the dump tool's JSON lines. Returns a hash reference:
#   committed            changes whose transaction committed, in the order of the commits
#   rolled_back          changes whose transaction was rolled back
#   cancelled            changes cancelled by a rollback to a savepoint (with "savepoint_id")
#   unfinished           changes no end entry took (with the xid they carry, if any)
#   savepoint_rollbacks  the rollback-to-savepoint entries: { xid, scn, savepoint_id, at }, where
#                        `at` is the number of row changes written before it
#   ends                 the transaction ends in order: { xid, end => 'commit'|'rollback', scn }
#   other_lcrs           other row-level and DDL entries: { subtype, obj_id, xid }
#   problems             what could not be read as the format says, one text each
sub parse_dump {
    my ($text) = @_;
    my $f = _folder();
    my %object;
    my $json = JSON::PP->new;
    my $line_no = 0;
    for my $line (split /\n/, $text) {
        $line_no++;
        next unless $line =~ /\S/;
        my $e = eval { $json->decode($line) };
        if (!$e) {
            $f->{problem}->("line $line_no: not JSON: $@");
            next;
        }
        my $subtype = $e->{subtype_name} // "$e->{type}.$e->{subtype}";
        my $type = $e->{type_name} // '';
        my %first;    # the first tag of each name
        for my $t (@{ $e->{tags} || [] }) {
            my $name = $t->{name} // "tag $t->{id}";
            $first{$name} //= $t;
            $f->{problem}->("line $line_no: $name: $t->{error}") if defined $t->{error};
        }
        my $value_of = sub { my $t = $first{ $_[0] }; $t ? $t->{value} : undef };

        if ($subtype eq 'ESTYPE_CONTROL_HEADER') {
            $f->{header}->($value_of->('TAG_PLOG_SEQUENCE'));
            next;
        }
        if ($type eq 'ETYPE_TRANSACTIONS') {
            $f->{transaction}->($line_no, $subtype, $value_of->('TAG_XID'), $value_of->('TAG_SCN'),
                                $value_of->('TAG_SAVEPOINT_ID'));
            next;
        }
        next unless $type eq 'ETYPE_LCR_DATA';

        my $obj_id = $value_of->('TAG_OBJ_ID');
        if (defined $obj_id) {
            for my $part ([owner => 'TAG_OBJ_OWNER'], [table => 'TAG_OBJ_NAME']) {
                my $v = $value_of->($part->[1]);
                $object{$obj_id}{ $part->[0] } = $v if defined $v;
            }
        }
        my %change = (xid => $value_of->('TAG_XID'), obj_id => $obj_id, owner => $object{ $obj_id // '' }{owner},
                      table => $object{ $obj_id // '' }{table}, old => [], new => [], key => []);
        if (!$OPERATION{$subtype}) {
            $f->{row}->($subtype, \%change);
            next;
        }
        my $column;
        for my $t (@{ $e->{tags} || [] }) {
            my $name = $t->{name} // '';
            if ($name eq 'TAG_COL_ID') {
                $f->{problem}->("line $line_no: column $column has no value") if defined $column;
                $column = $t->{value};
            } elsif (my $list = $VALUE_LIST{$name}) {
                if (!defined $column) {
                    $f->{problem}->("line $line_no: $name without a column id before it");
                    next;
                }
                push @{ $change{$list} }, [$column, $t->{value}];
                undef $column;
            }
        }
        $f->{problem}->("line $line_no: column $column has no value") if defined $column;
        $f->{row}->($subtype, \%change, $value_of->('TAG_LCR_SEQUENCE_ID'));
    }
    return $f->{result}->();
}

# The PLOG through `DUMP_TOOL --lcr --json`: each entry as the LCR the apply engine decodes from
# it, names restored by the engine's own name cache (nothing is carried forward here). Returns
# what parse_dump returns; each change also has "columns", the decoded column groups in order
# ({id, name, type, image, value, text}). Dies when the tool does not read the file to its footer.
sub lcr_changes {
    my ($dump_tool, $plog) = @_;
    my ($rc, $out, $err) = run_program($dump_tool, '--lcr', '--json', $plog);
    die "$dump_tool --lcr --json $plog: exit $rc: $err" if $rc != 0;
    return parse_lcr_dump($out);
}

sub parse_lcr_dump {
    my ($text) = @_;
    my $f = _folder();
    my $json = JSON::PP->new;
    my $line_no = 0;
    my %IMAGE = (old => 'old', new => 'new', key => 'key');
    for my $line (split /\n/, $text) {
        $line_no++;
        next unless $line =~ /\S/;
        my $e = eval { $json->decode($line) };
        if (!$e) {
            $f->{problem}->("line $line_no: not JSON: $@");
            next;
        }
        if (($e->{operation} // '') eq 'header') {
            $f->{header}->($e->{sequence});
            next;
        }
        my $subtype = $e->{subtype_name} // "$e->{type}.$e->{subtype}";
        my $type = $e->{type_name} // '';
        if ($type eq 'ETYPE_TRANSACTIONS') {
            $f->{transaction}->($line_no, $subtype, $e->{xid}, $e->{scn}, $e->{savepoint_id});
            next;
        }
        next unless $type eq 'ETYPE_LCR_DATA';
        my %change = (xid => $e->{xid}, obj_id => $e->{obj_id}, owner => $e->{owner}, table => $e->{table},
                      old => [], new => [], key => [], columns => $e->{columns});
        if (!$OPERATION{$subtype}) {
            $f->{row}->($subtype, \%change);
            next;
        }
        for my $c (@{ $e->{columns} || [] }) {
            my $list = $IMAGE{ $c->{image} // '' };
            if (!$list) {
                $f->{problem}->("line $line_no: column $c->{id} has no value");
                next;
            }
            push @{ $change{$list} }, [$c->{id}, $c->{value}];
        }
        $f->{row}->($subtype, \%change, $e->{lcr_id} || undef);
    }
    return $f->{result}->();
}

# How entries become changes, shared by both readings (see the top of this file): a set of
# closures over the result being built.
sub _folder {
    my %r = map { $_ => [] } qw(committed rolled_back cancelled unfinished savepoint_rollbacks ends other_lcrs problems);
    my @pending;    # [change, key] in the order written
    my ($placed, $plog_seq) = (0, 0);
    my $same_xid = sub { my ($c, $xid) = @_; defined $c->{xid} && defined $xid && $c->{xid} eq $xid };
    my %f;
    $f{problem} = sub { push @{ $r{problems} }, $_[0] };
    $f{header} = sub { $plog_seq = $_[0] // 0 };
    $f{transaction} = sub {
        my ($line_no, $subtype, $xid, $scn, $savepoint) = @_;
        if ($subtype eq 'ESTYPE_TRAN_COMMIT' || $subtype eq 'ESTYPE_TRAN_ROLLBACK') {
            my $end = $subtype eq 'ESTYPE_TRAN_COMMIT' ? 'commit' : 'rollback';
            push @{ $r{ends} }, { xid => $xid, end => $end, scn => $scn };
            my @taken = grep { !defined $_->[0]{xid} || $same_xid->($_->[0], $xid) } @pending;
            @pending = grep { defined $_->[0]{xid} && !$same_xid->($_->[0], $xid) } @pending;
            for my $c (map { $_->[0] } @taken) {
                $c->{xid} = $xid;
                if ($end eq 'commit') {
                    $c->{commit_scn} = $scn;
                    push @{ $r{committed} }, $c;
                } else {
                    delete $c->{commit_scn};
                    $c->{rollback_scn} = $scn;
                    push @{ $r{rolled_back} }, $c;
                }
            }
        } elsif ($subtype eq 'ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT') {
            push @{ $r{savepoint_rollbacks} }, { xid => $xid, scn => $scn, savepoint_id => $savepoint, at => $placed };
            if (!defined $savepoint) {
                push @{ $r{problems} }, "line $line_no: a rollback to a savepoint without TAG_SAVEPOINT_ID";
                return;
            }
            my @cancelled = grep { $same_xid->($_->[0], $xid) && defined $_->[1] && $_->[1] >= $savepoint } @pending;
            my %gone = map { ($_ => 1) } @cancelled;
            @pending = grep { !$gone{$_} } @pending;
            push @{ $r{cancelled} }, map { delete $_->[0]{commit_scn}; +{ %{ $_->[0] }, savepoint_id => $savepoint } } @cancelled;
        }
    };
    $f{row} = sub {
        my ($subtype, $change, $lcr_id) = @_;
        my $operation = $OPERATION{$subtype};
        if (!$operation) {
            push @{ $r{other_lcrs} }, { subtype => $subtype, obj_id => $change->{obj_id}, xid => $change->{xid} };
            return;
        }
        $change->{operation} = $operation;
        $change->{commit_scn} = undef;
        push @pending, [$change, defined $lcr_id ? $plog_seq * 1_000_000_000 + $lcr_id : undef];
        $placed++;
    };
    $f{result} = sub {
        $r{unfinished} = [map { $_->[0] } @pending];
        return \%r;
    };
    return \%f;
}

# ---- Comparing -----------------------------------------------------------------------------

my @FIELDS = qw(xid commit_scn operation obj_id owner table);
my @COLUMN_LISTS = qw(old new key);

sub _text {
    my ($v) = @_;
    return 'null' unless defined $v;
    return JSON::PP->new->canonical->allow_nonref->encode($v) if ref $v;
    return $v;
}

# Columns in column order (a column given twice stays twice).
sub _columns {
    my ($list) = @_;
    my @cols = sort { ($a->[0] // -1) <=> ($b->[0] // -1) } @{ $list || [] };
    return join(' ', map { ($_->[0] // '?') . '=' . (defined $_->[1] ? lc $_->[1] : 'null') } @cols) || '(none)';
}

sub _label {
    my ($c) = @_;
    return sprintf '%s %s.%s (obj %s) xid %s scn %s', _text($c->{operation}), _text($c->{owner}), _text($c->{table}),
        _text($c->{obj_id}), _text($c->{xid}), _text($c->{commit_scn});
}

# Which change of one list goes with which of the other: the longest common subsequence by
# transaction, operation and object, so that one change too many or too few is reported as such
# and not as a difference in every change after it. Lists too long for that are paired by
# position. Returns pairs [got index or undef, expected index or undef] in order.
sub _pairs {
    my ($got, $expected) = @_;
    my ($n, $m) = (scalar @$got, scalar @$expected);
    if ($n == $m || $n * $m > 4_000_000) {
        my $max = $n > $m ? $n : $m;
        return map { [$_ < $n ? $_ : undef, $_ < $m ? $_ : undef] } 0 .. $max - 1;
    }
    my $key = sub { join '|', map { _text($_[0]{$_}) } qw(xid operation obj_id) };
    my @g = map { $key->($_) } @$got;
    my @e = map { $key->($_) } @$expected;
    my @len = map { [(0) x ($m + 1)] } 0 .. $n;
    for my $i (reverse 0 .. $n - 1) {
        for my $j (reverse 0 .. $m - 1) {
            $len[$i][$j] = $g[$i] eq $e[$j] ? $len[$i + 1][$j + 1] + 1
                         : $len[$i + 1][$j] >= $len[$i][$j + 1] ? $len[$i + 1][$j] : $len[$i][$j + 1];
        }
    }
    my ($i, $j, @pairs) = (0, 0);
    while ($i < $n || $j < $m) {
        if ($i < $n && $j < $m && $g[$i] eq $e[$j]) {
            push @pairs, [$i++, $j++];
        } elsif ($j >= $m || ($i < $n && $len[$i + 1][$j] >= $len[$i][$j + 1])) {
            push @pairs, [$i++, undef];
        } else {
            push @pairs, [undef, $j++];
        }
    }
    return @pairs;
}

# The differences between two lists of changes, one readable line each; empty when they are equal.
# Fields are compared as texts (numbers as numbers), column lists in column order. Changes are
# numbered by their place in the expected list (a change not expected: in the list got).
sub compare_changes {
    my ($got, $expected) = @_;
    my @diff;
    push @diff, sprintf('%d changes, expected %d', scalar @$got, scalar @$expected) if @$got != @$expected;
    for my $pair (_pairs($got, $expected)) {
        my ($gi, $ei) = @$pair;
        if (!defined $ei) {
            push @diff, sprintf('change %d of those got: not expected: %s', $gi + 1, _label($got->[$gi]));
            next;
        }
        if (!defined $gi) {
            push @diff, sprintf('change %d: missing: %s', $ei + 1, _label($expected->[$ei]));
            next;
        }
        my ($g, $e) = ($got->[$gi], $expected->[$ei]);
        my @what;
        for my $f (@FIELDS) {
            my ($gv, $ev) = map { _text($_->{$f}) } $g, $e;
            ($gv, $ev) = map { /\A-?[0-9]+\z/ ? 0 + $_ : $_ } $gv, $ev;
            push @what, "$f $gv, expected $ev" if $gv ne $ev;
        }
        for my $f (@COLUMN_LISTS) {
            my ($gv, $ev) = map { _columns($_->{$f}) } $g, $e;
            push @what, "$f columns $gv, expected $ev" if $gv ne $ev;
        }
        push @diff, sprintf('change %d (%s): %s', $ei + 1, _label($e), join('; ', @what)) if @what;
    }
    return @diff;
}

1;
