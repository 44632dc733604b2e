# The tests' reading of committed row changes from a PLOG dump (t/lib/TsmChanges.pm), on dump
# lines written by hand: which transaction a row entry belongs to, object names carried forward,
# column values, rolled-back and unfinished entries, what a rollback to a savepoint cancels; and
# the comparison of two lists of changes.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

use lib 't/lib';
use TsmChanges qw(parse_dump compare_changes);

my %TYPE = (ESTYPE_CONTROL_HEADER => [0, 0], ESTYPE_TRAN_START => [1, 1], ESTYPE_TRAN_COMMIT => [1, 4], ESTYPE_TRAN_ROLLBACK => [1, 5],
            ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT => [1, 6], ESTYPE_LCR_INSERT => [11, 2], ESTYPE_LCR_DELETE => [11, 3],
            ESTYPE_LCR_UPDATE => [11, 5], ESTYPE_LCR_LOB_WRITE => [11, 16]);
my %TYPE_NAME = (0 => 'ETYPE_CONTROL', 1 => 'ETYPE_TRANSACTIONS', 11 => 'ETYPE_LCR_DATA');
my %VALUE_TAG = map { $_ => 1 } qw(TAG_COL_OLD_VALUE TAG_COL_NEW_VALUE TAG_COL_SUPLOG_VALUE);

# One dump line as the dump tool writes it: the entry's subtype name, then tags as name => value.
sub entry {
    my ($subtype, @tags) = @_;
    my ($type, $number) = @{ $TYPE{$subtype} };
    my @t;
    while (my ($name, $value) = splice @tags, 0, 2) {
        my %tag = (id => 0, name => $name, size => 3, value => $value);
        $tag{length} = defined $value ? length($value) / 2 : 0 if $VALUE_TAG{$name};
        push @t, \%tag;
    }
    return JSON::PP->new->canonical->encode({ offset => 0, entry_size => 3, type => $type, subtype => $number,
                                             type_name => $TYPE_NAME{$type}, subtype_name => $subtype, tags => \@t });
}

my ($T1, $T2, $T3, $T4) = ('0001.00a.00001234', '0002.01b.00002345', '0003.005.00000345', '0004.011.00004567');
# PLOG sequence 2: entry keys are 2,000,000,000 + LCR id.
my $dump = join "\n",
    entry(ESTYPE_CONTROL_HEADER => TAG_PLOG_SEQUENCE => 2),
    entry(ESTYPE_TRAN_START => TAG_XID => $T1, TAG_SCN => 5001),
    # T3's row comes first but names its transaction: it waits for T3's commit.
    entry(ESTYPE_LCR_INSERT => TAG_XID => $T3, TAG_LCR_SEQUENCE_ID => 10, TAG_OBJ_ID => 200, TAG_OBJ_OWNER => 'APP',
          TAG_OBJ_NAME => 'ITEMS', TAG_COL_ID => 1, TAG_COL_NAME => 'ID', TAG_COL_TYPE => 'NUMBER', TAG_COL_NEW_VALUE => 'C102'),
    # T1: an insert naming its object, then an update of the same object without the names.
    entry(ESTYPE_LCR_INSERT => TAG_OBJ_ID => 100, TAG_OBJ_OWNER => 'APP', TAG_OBJ_NAME => 'ORDERS',
          TAG_COL_ID => 1, TAG_COL_NAME => 'ID', TAG_COL_TYPE => 'NUMBER', TAG_COL_NEW_VALUE => 'c102',
          TAG_COL_ID => 2, TAG_COL_NEW_VALUE => undef),
    entry(ESTYPE_LCR_UPDATE => TAG_OBJ_ID => 100, TAG_COL_ID => 2, TAG_COL_OLD_VALUE => undef,
          TAG_COL_ID => 2, TAG_COL_NEW_VALUE => '4f4b', TAG_COL_ID => 1, TAG_COL_SUPLOG_VALUE => 'c102'),
    entry(ESTYPE_LCR_LOB_WRITE => TAG_OBJ_ID => 100),
    entry(ESTYPE_TRAN_COMMIT => TAG_XID => $T1, TAG_SCN => 5004),
    # T2: a delete, then its rollback.
    entry(ESTYPE_LCR_DELETE => TAG_XID => $T2, TAG_OBJ_ID => 100, TAG_COL_ID => 1, TAG_COL_OLD_VALUE => 'c103'),
    entry(ESTYPE_TRAN_ROLLBACK => TAG_XID => $T2, TAG_SCN => 5006),
    # T3 rolls back to the savepoint at its entry 11: that entry and 12 go, T4's entry 13 stays,
    # and T3's entry 14, written after the rollback, counts.
    entry(ESTYPE_LCR_UPDATE => TAG_XID => $T3, TAG_LCR_SEQUENCE_ID => 11, TAG_OBJ_ID => 200, TAG_COL_ID => 1,
          TAG_COL_NEW_VALUE => 'c103'),
    entry(ESTYPE_LCR_DELETE => TAG_XID => $T3, TAG_LCR_SEQUENCE_ID => 12, TAG_OBJ_ID => 200, TAG_COL_ID => 1,
          TAG_COL_OLD_VALUE => 'c103'),
    entry(ESTYPE_LCR_INSERT => TAG_XID => $T4, TAG_LCR_SEQUENCE_ID => 13, TAG_OBJ_ID => 200, TAG_COL_ID => 1,
          TAG_COL_NEW_VALUE => 'c105'),
    entry(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT => TAG_XID => $T3, TAG_SCN => 5007, TAG_SAVEPOINT_ID => 2000000011),
    entry(ESTYPE_LCR_INSERT => TAG_XID => $T3, TAG_LCR_SEQUENCE_ID => 14, TAG_OBJ_ID => 200, TAG_COL_ID => 1,
          TAG_COL_NEW_VALUE => 'c104'),
    entry(ESTYPE_TRAN_COMMIT => TAG_XID => $T3, TAG_SCN => 5009),
    # T4's rows never see an end; a value without its column is a problem of the file.
    entry(ESTYPE_LCR_DELETE => TAG_XID => $T4, TAG_OBJ_ID => 200, TAG_COL_OLD_VALUE => 'c104', TAG_COL_ID => 3);

my $r = parse_dump($dump);

my @t1 = (
    { xid => $T1, commit_scn => 5004, operation => 'insert', obj_id => 100, owner => 'APP', table => 'ORDERS',
      old => [], new => [[1, 'c102'], [2, undef]], key => [] },
    { xid => $T1, commit_scn => 5004, operation => 'update', obj_id => 100, owner => 'APP', table => 'ORDERS',
      old => [[2, undef]], new => [[2, '4f4b']], key => [[1, 'c102']] },
);
my $t3 = { xid => $T3, commit_scn => 5009, operation => 'insert', obj_id => 200, owner => 'APP', table => 'ITEMS',
           old => [], new => [[1, 'C102']], key => [] };
my $t3_after = { %$t3, new => [[1, 'c104']] };

subtest 'row entries become the changes of the transaction that commits them' => sub {
    is_deeply($r->{committed}, [@t1, $t3, $t3_after],
              'committed: T1\'s entries without XID tags by the next commit, T3\'s by their XID, less what its savepoint cancelled');
    is_deeply([map { [$_->{xid}, $_->{operation}, $_->{rollback_scn}, exists $_->{commit_scn} ? 1 : 0] } @{ $r->{rolled_back} }],
              [[$T2, 'delete', 5006, 0]], 'rolled back: T2\'s delete, with the rollback SCN');
    is_deeply([map { [$_->{xid}, $_->{operation}, $_->{savepoint_id}] } @{ $r->{cancelled} }],
              [[$T3, 'update', 2000000011], [$T3, 'delete', 2000000011]],
              'cancelled: T3\'s entries from the savepoint on, in this PLOG\'s key space');
    is_deeply([map { [$_->{xid}, $_->{operation}] } @{ $r->{unfinished} }], [[$T4, 'insert'], [$T4, 'delete']],
              'unfinished: T4\'s rows, untouched by T3\'s savepoint');
    is_deeply($r->{ends}, [{ xid => $T1, end => 'commit', scn => 5004 }, { xid => $T2, end => 'rollback', scn => 5006 },
                           { xid => $T3, end => 'commit', scn => 5009 }], 'transaction ends in order');
    is_deeply($r->{savepoint_rollbacks}, [{ xid => $T3, scn => 5007, savepoint_id => 2000000011, at => 7 }],
              'the rollback to a savepoint, after seven row changes');
    is_deeply($r->{other_lcrs}, [{ subtype => 'ESTYPE_LCR_LOB_WRITE', obj_id => 100, xid => undef }],
              'other row-level entries are listed apart');
    is_deeply($r->{problems}, ['line 16: TAG_COL_OLD_VALUE without a column id before it', 'line 16: column 3 has no value'],
              'values without a column and columns without a value are problems');
    is_deeply(parse_dump(''),
              { map { $_ => [] } qw(committed rolled_back cancelled unfinished savepoint_rollbacks ends other_lcrs problems) },
              'an empty dump holds nothing');
};

subtest 'comparing lists of changes' => sub {
    my @expected = (@t1, $t3);
    is_deeply([compare_changes([@t1, $t3], \@expected)], [], 'equal lists: no differences');

    my %reordered = (%$t3, new => [[1, 'c102']], commit_scn => '5009');
    my %two_cols = (%{ $t1[1] }, new => [[2, '4f4b'], [1, 'c102']]);
    my %cols_swapped = (%{ $t1[1] }, new => [[1, 'c102'], [2, '4f4b']]);
    is_deeply([compare_changes([$t1[0], \%cols_swapped], [$t1[0], \%two_cols])], [],
              'column order and hex case do not matter');
    is_deeply([compare_changes([@t1, \%reordered], \@expected)], [], 'numbers given as text compare as numbers');

    my @cases = (
        ['another commit SCN', [@t1, { %$t3, commit_scn => 5010 }],
         ["change 3 (insert APP.ITEMS (obj 200) xid $T3 scn 5009): commit_scn 5010, expected 5009"]],
        ['another value and a missing key', [$t1[0], { %{ $t1[1] }, new => [[2, '4f4c']], key => [] }, $t3],
         ["change 2 (update APP.ORDERS (obj 100) xid $T1 scn 5004): new columns 2=4f4c, expected 2=4f4b; "
          . 'key columns (none), expected 1=c102']],
        ['a change missing at the end', [@t1],
         ['2 changes, expected 3', "change 3: missing: insert APP.ITEMS (obj 200) xid $T3 scn 5009"]],
        ['a change too many', [@t1, $t3, $t3],
         ['4 changes, expected 3', "change 4 of those got: not expected: insert APP.ITEMS (obj 200) xid $T3 scn 5009"]],
        # One change lost in the middle is that one missing change, not a difference in each after it.
        ['a change missing in the middle', [$t1[0], $t3],
         ['2 changes, expected 3', "change 2: missing: update APP.ORDERS (obj 100) xid $T1 scn 5004"]],
        ['one missing, one changed after it', [$t1[0], { %$t3, new => [[1, 'c199']] }],
         ['2 changes, expected 3', "change 2: missing: update APP.ORDERS (obj 100) xid $T1 scn 5004",
          "change 3 (insert APP.ITEMS (obj 200) xid $T3 scn 5009): new columns 1=c199, expected 1=c102"]],
        ['another operation and table', [@t1, { %$t3, operation => 'delete', table => undef }],
         ["change 3 (insert APP.ITEMS (obj 200) xid $T3 scn 5009): operation delete, expected insert; "
          . 'table null, expected ITEMS']],
    );
    for my $c (@cases) {
        my ($name, $got, $diff) = @$c;
        is_deeply([compare_changes($got, \@expected)], $diff, $name);
    }
};

done_testing;
