package TsmTarget;
# Targets for the apply tests: a private PostgreSQL cluster (tools/pg_cluster.sh), destroyed when
# its object goes (also when a test dies), and in it one database per target, where a login role
# of the target's name finds its unqualified names in the schema of its name, with schemas for
# the replicated tables beside it. And what the tests read back from a target.
use strict;
use warnings;
use Exporter 'import';

use Test::More ();
use TsmTest qw(run_program);

our @EXPORT_OK = qw(target_skip_reason start_cluster table_contents start_apply_tests);

# Why the apply tests cannot run here, or undef.
sub target_skip_reason {
    return 'DBI, DBD::SQLite and DBD::Pg are needed' unless eval { require DBI; require DBD::SQLite; require DBD::Pg; 1 };
    return 'PostgreSQL server binaries are not installed' unless glob '/usr/lib/postgresql/*/bin/initdb';
    require Orvane::Tessmark::ApplyEngine;
    return 'this build has no target sessions' unless defined &Orvane::Tessmark::ApplyEngine::apply_target_logon;
    return undef;
}

# The common start of the apply tests: skips the test when the fixture writer or what a target
# needs is missing; else a scratch folder and a cluster in it (destroyed when the test ends,
# however it ends). Returns (writer, scratch folder, cluster).
my $started;
sub start_apply_tests {
    my $build = $ENV{TSM_BUILD_DIR} // 'build';
    my $writer = $ENV{TSM_REDO_WRITER} // "$build/bin/tessmark-redo-writer";
    Test::More::plan(skip_all => "$writer is not built") unless -x $writer;
    if (my $why = target_skip_reason()) { Test::More::plan(skip_all => $why) }
    my $dir = TsmTest::scratch_dir();
    $started = start_cluster("$dir/pg");
    return ($writer, $dir, $started);
}
# Destroyed here, before the scratch folder goes (the test's own reference to it may outlive this).
END { $started->destroy if $started }

# The cluster's server runs without what a sanitizer build preloads into this process.
sub cluster_command {
    local $ENV{LD_PRELOAD};
    delete $ENV{LD_PRELOAD};
    return run_program('tools/pg_cluster.sh', @_);
}

# Starts a cluster in DIR: an object with port() and new_target(); the cluster is destroyed when
# the object goes.
sub start_cluster {
    my ($dir) = @_;
    my $self = bless { dir => $dir }, __PACKAGE__;
    my ($rc, $tns, $err) = cluster_command('start', $dir);
    die "the cluster did not start: $err" if $rc;
    ($self->{port}) = $tns =~ /\bport=(\d+)/ or die "no port in the connection string: $tns";
    return $self;
}

sub port { $_[0]{port} }

sub destroy {
    my ($self) = @_;
    cluster_command('destroy', $self->{dir}) if $self->{dir};
    $self->{dir} = undef;
}

sub DESTROY { $_[0]->destroy }

sub dbh {
    my ($self, $db) = @_;
    return DBI->connect("dbi:Pg:host=127.0.0.1;port=$self->{port};dbname=$db", 'tessmark', '',
                        { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
}

# A new target: role NAME logging on to database db_NAME (a copy of the cluster's, with its
# compat objects and their settings), schemas NAME and SCHEMAS. Returns { connect => the
# --target text, dsn => its DBI data source, dbh => a DBI handle on the database as the
# cluster's superuser (a session that sees the database's settings) }.
sub new_target {
    my ($self, $name, @schemas) = @_;
    my $admin = $self->dbh('postgres');
    $admin->do("create role $name login");
    $admin->do("create database db_$name owner $name template tessmark");
    $admin->disconnect;
    my $dbh = $self->dbh("db_$name");
    $dbh->do("create schema $_ authorization $name") for $name, @schemas;
    # The settings of a database are not copied with it: those the compat objects set. They
    # reach the sessions that start after them.
    open my $fh, '<', 'oci/compat.sql' or die "oci/compat.sql: $!";
    my $compat = do { local $/; <$fh> };
    my ($settings) = $compat =~ /^(do \$\$ begin\n.*?^end \$\$;)/ms or die 'no settings in compat.sql';
    $dbh->do($settings);
    $dbh->disconnect;
    return { connect => "$name\@pg:host=127.0.0.1 port=$self->{port} dbname=db_$name",
             dsn => "dbi:Pg:host=127.0.0.1;port=$self->{port};dbname=db_$name", dbh => $self->dbh("db_$name") };
}

# Every row of every table of SCHEMA as text, one line per row ("table: v1|v2|..."), sorted: two
# targets hold the same rows when these are equal.
sub table_contents {
    my ($dbh, $schema) = @_;
    my $tables = $dbh->selectcol_arrayref(
        q{select table_name from information_schema.tables where table_schema = ? order by 1}, undef, $schema);
    my @lines;
    for my $t (@$tables) {
        my $rows = $dbh->selectall_arrayref(qq{select * from "$schema"."$t"});
        push @lines, map { "$t: " . join('|', map { $_ // '<null>' } @$_) } @$rows;
    }
    return join "\n", sort @lines;
}

1;
