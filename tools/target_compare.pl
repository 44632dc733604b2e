#!/usr/bin/env perl
# target_compare.pl: seeds an apply target with the rows the source tables held before the log,
# or compares what the target holds with what it must hold after the apply: those rows with the
# committed changes replayed (the fixture writer's --initial-rows and --expected files), table
# by table, rows in any order (tools/lib/TsmTargetCompare.pm says how values are compared).
#
#   target_compare.pl [--compare] --expected FILE --initial-rows FILE --dictionary-json FILE
#                     --dsn DBI_DSN [--user U] [--password P] [--schema S] [--examples N]
#   target_compare.pl --seed --initial-rows FILE --dictionary-json FILE --dsn DBI_DSN [...]
#
# --schema S: every table is in schema S of the target instead of its owner's (as tessmark
# target-init --schema puts them). Compare prints a line per replicated table ("APP.CUSTOMERS: 7
# rows, equal", or the differences with a few example rows each way) and a summary line; exit 0
# when every table is equal, 1 on a difference, 2 on wrong options, unreadable files or a target
# that cannot be read.
use strict;
use warnings;
use FindBin ();
use lib "$FindBin::Bin/lib";
use Getopt::Long ();
use TsmTargetCompare qw(read_json replicated_tables new_model add_rows apply_changes compare_tables seed_target
                        schema_of_option);

sub usage_error {
    my ($why, $help) = @_;
    print STDERR "target_compare.pl: $why\n" if $why;
    my $fh = $help ? \*STDOUT : \*STDERR;
    print {$fh} "usage: target_compare.pl [--seed | --compare] --initial-rows FILE --dictionary-json FILE\n"
               . "                         [--expected FILE (compare)] --dsn DBI_DSN [--user U] [--password P]\n"
               . "                         [--schema S] [--examples N]\n";
    exit($help ? 0 : 2);
}

sub main {
    my %o = (user => '', password => '', examples => 3);
    binmode STDOUT, ':encoding(UTF-8)';
    Getopt::Long::GetOptions(\%o, 'seed', 'compare', 'expected=s', 'initial-rows=s', 'dictionary-json=s', 'dsn=s',
                             'user=s', 'password=s', 'schema=s', 'examples=i', 'help')
        or usage_error();
    usage_error(undef, 1) if $o{help};
    usage_error('--seed and --compare exclude each other') if $o{seed} && $o{compare};
    usage_error("unexpected arguments: @ARGV") if @ARGV;
    my @need = ('initial-rows', 'dictionary-json', 'dsn', $o{seed} ? () : 'expected');
    for (@need) { usage_error("--$_ is required") unless defined $o{$_} }

    my ($tables, $initial, $expected, $schema);
    eval {
        $tables = replicated_tables(read_json($o{'dictionary-json'}));
        $initial = read_json($o{'initial-rows'})->{rows} // die "$o{'initial-rows'}: no rows list\n";
        $expected = read_json($o{expected})->{changes} // die "$o{expected}: no changes list\n" unless $o{seed};
        $schema = schema_of_option($o{schema}) if defined $o{schema};
        1;
    } or usage_error($@ =~ s/\n\z//r);

    require DBI;
    my $dbh = eval {
        DBI->connect($o{dsn}, $o{user}, $o{password},
                     { RaiseError => 1, PrintError => 0, AutoCommit => 1, pg_enable_utf8 => 1 })
    };
    if (!$dbh) {
        print STDERR "target_compare.pl: cannot connect to $o{dsn}: " . (DBI->errstr // $@) . "\n";
        exit 2;
    }

    if ($o{seed}) {
        my $count = eval { seed_target($dbh, $tables, $initial, $schema) };
        if (!$count) {
            print STDERR "target_compare.pl: seeding failed: $@";
            exit 2;
        }
        printf "%s: %d row%s inserted\n", $_, $count->{$_}, $count->{$_} == 1 ? '' : 's' for sort keys %$count;
        my $n = 0;
        $n += $_ for values %$count;
        print "seeded $n rows\n";
        return 0;
    }

    my $model = new_model($tables);
    add_rows($model, $initial);
    apply_changes($model, $expected);
    my ($lines, $differ) = eval { compare_tables($dbh, $model, schema => $schema, examples => $o{examples}) };
    if (!$lines) {
        print STDERR "target_compare.pl: cannot read the target: $@";
        exit 2;
    }
    print "$_\n" for @$lines;
    return $differ ? 1 : 0;
}

exit main() unless caller;
1;
