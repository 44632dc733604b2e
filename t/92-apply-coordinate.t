# The apply engine reading PLOGs and coordinating their LCRs, driven through its exported functions
# as a host drives it: PLOGs mined from the fixture writer's scenarios (one and two redo threads,
# rollbacks, rollbacks to savepoints) are read entry by entry and every LCR is queued on its
# transaction; the committed transactions, taken as each end is coordinated, must be the
# scenario's changes in commit order, each LCR shown exactly as `tessmark-plog-dump --lcr` shows
# it, and nothing of rolled-back work. A PLOG still being written gives "call again later" and
# then the same result. A wrong sequence, mine id, checksum or feature bit is handled as the
# checks say.
use strict;
use warnings;
use Test::More;
use JSON::PP ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark read_plog);
use TsmChanges qw(compare_changes);
use Orvane::Tessmark::Host;
use Orvane::Tessmark::ApplyEngine;

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $E = 'Orvane::Tessmark::ApplyEngine::';
sub engine { my $name = shift; no strict 'refs'; return &{"$E$name"}(@_) }

my $dir = scratch_dir();
sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }
sub spew { my ($f, $bytes) = @_; open my $fh, '>:raw', $f or die "$f: $!"; print $fh $bytes; close $fh or die $! }

my $PLOG_SEQ = 3;
my $n = 0;
sub mined {
    my ($scenario, $options) = @_;
    my $case = "$dir/case" . ++$n;
    mkdir $_ or die "$_: $!" for $case, "$case/logs";
    my ($rc, undef, $err) = run_program($writer, '--scenario', $scenario, @$options, '--sequence', 11,
                                        '--out', "$case/logs/arch.log", '--expected', "$case/expected.json",
                                        '--dictionary-json', "$case/dict.json");
    die "scenario not written: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$case/mirror.db", "$case/dict.json");
    die "dictionary not imported: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('mine', '--plog', "$case/mined.plog", '--plog-seq', $PLOG_SEQ, '--dict-db',
                                      "$case/mirror.db", '--cache-dict', 1, sort glob "$case/logs/*");
    die "not mined: $err" if $rc;
    return ("$case/mined.plog", JSON::PP->new->decode(slurp("$case/expected.json")));
}

# The mine id in a PLOG's header entry.
sub mine_id_of {
    my ($plog) = @_;
    my ($header) = grep { $_->{type} == 0 && $_->{subtype} == 0 } @{ read_plog($plog)->{entries} };
    my ($tag) = grep { $_->{id} == 6 } @{ $header->{tags} };
    return unpack 'Z*', $tag->{data};
}

# What get_plog_check_settings answers: (sequence, mine id, fatal).
our @CHECK_SETTINGS;
our @WARNINGS;
{
    no warnings qw(redefine once);
    *Orvane::Tessmark::ApplyEngine::get_plog_check_settings = sub { return @CHECK_SETTINGS };
    *main::ui_warning = sub { push @WARNINGS, [@_] };
}

my ($reader, $applier) = (engine('apply_initialize_reader_structs'), engine('apply_initialize_applier_structs'));
engine('apply_Perl_sets_C_query_mode', $reader, 1);    # no target: nothing dropped for instantiation

# Reads what the file holds now: coordinates every whole entry; the text of each committed
# transaction as its end is coordinated is appended to $state->{text}. Returns 'footer' or 'later'.
sub read_on {
    my ($state) = @_;
    while (1) {
        my $lcr = engine('apply_read_LCR', $reader, 0);
        return 'later' unless $lcr;
        $state->{lcrs}++;
        my $rc = engine('apply_coordinate_v', $reader, $applier, $lcr, $PLOG_SEQ);
        $state->{results}{$rc}++;
        $state->{text} .= engine('apply_dry_run_ended_transaction') if $rc == 1;
        return 'footer' if $rc == -1;
    }
}

sub apply_file {
    my ($plog) = @_;
    my %state = (text => '');
    engine('apply_reader_open_plog', $reader, $plog, $PLOG_SEQ);
    is(read_on(\%state), 'footer', 'read to the footer');
    engine('apply_reader_close_plog', $reader, $PLOG_SEQ);
    engine('apply_clear_applier_structs', $reader, $applier);
    return \%state;
}

# The dry run's text as changes: each '@offset' block is looked up in the dump's JSON of that
# entry (values as hex, as the scenario states them) and must be the dump's own text block; the
# commit line that ends a transaction gives its changes their commit SCN.
sub changes_of_text {
    my ($plog, $text) = @_;
    my ($rc, $json, $err) = run_program($dump, '--lcr', '--json', $plog);
    die "dump: $err" if $rc;
    my %entry = map { ($_->{offset} => $_) } grep { defined $_->{offset} } map { JSON::PP->new->decode($_) } split /\n/, $json;
    ($rc, my $lines, $err) = run_program($dump, '--lcr', $plog);
    die "dump: $err" if $rc;
    my %block = map { /^\@(\d+) / ? ($1 => $_) : () } split /(?=^\@)/m, $lines;
    my (@changes, @open, @problems);
    my %OP = (insert => 1, update => 1, delete => 1);
    for my $b (split /(?=^\@)/m, $text) {
        my ($offset) = $b =~ /^\@(\d+) / or do { push @problems, "not an LCR block: $b"; next };
        push @problems, "block at $offset differs from the dump's:\n$b\n$block{$offset}" if ($block{$offset} // '') ne $b;
        my $e = $entry{$offset};
        if ($e->{operation} eq 'commit') {
            $_->{commit_scn} = $e->{scn} for @open;
            push @changes, splice @open;
            next;
        }
        push @problems, "$e->{operation} at $offset is not a row change" unless $OP{ $e->{operation} };
        my %c = (xid => $e->{xid}, operation => $e->{operation}, obj_id => $e->{obj_id}, owner => $e->{owner},
                 table => $e->{table}, old => [], new => [], key => []);
        push @{ $c{ $_->{image} } }, [$_->{id}, $_->{value}] for @{ $e->{columns} };
        push @open, \%c;
    }
    push @problems, scalar(@open) . ' changes without their commit' if @open;
    return (\@changes, \@problems);
}

my @scenarios = (
    ['rows, one redo thread', 'rows', []],
    ['rows, two redo threads', 'rows', ['--threads', 2]],
    ['rows, two redo threads, big-endian 23ai without containers', 'rows', ['--threads', 2, '--compat', '0x17000000', '--con-id', 0, '--big-endian']],
    ['transactions: starts, audit, rollbacks', 'transactions', []],
);
my %plog_of;
for my $s (@scenarios) {
    my ($name, $scenario, $options) = @$s;
    subtest $name => sub {
        my ($plog, $expected) = mined($scenario, $options);
        $plog_of{$name} = $plog;
        local @CHECK_SETTINGS = ($PLOG_SEQ, mine_id_of($plog), 1);
        my $state = apply_file($plog);
        my ($changes, $problems) = changes_of_text($plog, $state->{text});
        is_deeply($problems, [], 'every transaction shown as the dump shows its LCRs');
        my @diff = compare_changes($changes, $expected->{changes} // []);
        is_deeply(\@diff, [], 'the committed changes in commit order, nothing rolled back') or diag(join "\n", @diff);
        is(engine('apply_applier_count'), 0, 'every transaction ended and was taken');
        my @stats = engine('apply_get_plog_stats', $applier);
        is_deeply(\@stats, [(0) x 12], 'nothing dropped in query mode');
    };
}

subtest 'every LCR lands on its transaction\'s applier, in the order read' => sub {
    my $plog = $plog_of{'rows, two redo threads'};
    local @CHECK_SETTINGS = ($PLOG_SEQ, mine_id_of($plog), 1);
    # Without taking the ended transactions, every applier keeps its whole queue.
    engine('apply_reader_open_plog', $reader, $plog, $PLOG_SEQ);
    my (%state, $rc);
    while (my $lcr = engine('apply_read_LCR', $reader, 0)) {
        $rc = engine('apply_coordinate_v', $reader, $applier, $lcr, $PLOG_SEQ);
        $state{$rc}++;
        last if $rc == -1;
    }
    is($rc, -1, 'the footer ends the file');
    ok($state{1} > 0 && $state{0} > 0, "$state{1} transaction ends and $state{0} other entries queued");
    my ($rcj, $json) = run_program($dump, '--lcr', '--json', $plog);
    my %xids = map { ($_->{xid} => 1) } grep { $_->{xid} } map { JSON::PP->new->decode($_) } split /\n/, $json;
    is(engine('apply_applier_count'), scalar keys %xids, 'one applier per transaction');
    engine('apply_update_SCNs_in_status', $reader);
    my ($start) = engine('apply_get_status_SCNs', $reader);
    ok($start > 0, "the restart point is the earliest transaction still held ($start)");
    engine('apply_reader_close_plog', $reader, $PLOG_SEQ);
    engine('apply_kill_pending_tran_v', $reader, $applier);
    is(engine('apply_applier_count'), 0, 'all appliers discarded');
};

subtest 'a PLOG still being written: "call again later", then the same result' => sub {
    my $plog = $plog_of{'rows, one redo thread'};
    local @CHECK_SETTINGS = ($PLOG_SEQ, mine_id_of($plog), 1);
    my $whole = apply_file($plog)->{text};
    my $bytes = read_plog($plog)->{bytes};
    my $growing = "$dir/growing.plog";
    # Cut inside the file header, inside entries and between them.
    my @cuts = (7, 16, 41, 200, 1001, int(length($bytes) / 2) + 3, length($bytes) - 5);
    spew($growing, substr($bytes, 0, $cuts[0]));
    my %state = (text => '');
    engine('apply_reader_open_plog', $reader, $growing, $PLOG_SEQ);
    my @positions;
    for my $cut (@cuts[1 .. $#cuts], length $bytes) {
        is(read_on(\%state), 'later', 'no whole entry more: call again later');
        push @positions, engine('apply_current_file_position', $reader);
        open my $fh, '>>:raw', $growing or die $!;
        print $fh substr($bytes, -s $growing, $cut - -s $growing);
        close $fh;
    }
    is_deeply([@positions[0, 1]], [0, 16], 'before the file header is whole, and after it');
    ok((grep { $_ > 16 } @positions), "then at the start of each cut entry (@positions)");
    is(read_on(\%state), 'footer', 'the finished file reads to its footer');
    engine('apply_reader_close_plog', $reader, $PLOG_SEQ);
    is($state{text}, $whole, 'the same transactions as from the finished file');
};

subtest 'a restart reads the PLOG again and queues nothing twice' => sub {
    my $plog = $plog_of{'transactions: starts, audit, rollbacks'};
    local @CHECK_SETTINGS = ($PLOG_SEQ, mine_id_of($plog), 1);
    my $whole = apply_file($plog)->{text};
    my %state = (text => '');
    engine('apply_reader_open_plog', $reader, $plog, $PLOG_SEQ);
    for (1 .. 6) {
        my $lcr = engine('apply_read_LCR', $reader, 0);
        my $rc = engine('apply_coordinate_v', $reader, $applier, $lcr, $PLOG_SEQ);
        $state{text} .= engine('apply_dry_run_ended_transaction') if $rc == 1;
    }
    engine('apply_Perl_plog_restart', $reader);
    is(engine('apply_current_file_position', $reader), 16, 'reading starts again after the file header');
    is(read_on(\%state), 'footer', 'read to the footer again');
    engine('apply_reader_close_plog', $reader, $PLOG_SEQ);
    is($state{text}, $whole, 'the same transactions as one reading');
};

# Runs the file with the given check settings; returns the error it died with, or ''.
sub run_checked {
    my ($plog, $query_mode, @settings) = @_;
    local @CHECK_SETTINGS = @settings;
    engine('apply_Perl_sets_C_query_mode', $reader, $query_mode);
    my $ok = eval { apply_file($plog); 1 };
    my $err = $ok ? '' : "$@";
    engine('apply_reader_close_plog', $reader, $PLOG_SEQ) unless $ok;
    engine('apply_kill_pending_tran_v', $reader, $applier);
    engine('apply_Perl_sets_C_query_mode', $reader, 1);
    return $err;
}

subtest 'header and footer checks' => sub {
    my $plog = $plog_of{'rows, one redo thread'};
    my $mine = mine_id_of($plog);
    my $p = read_plog($plog);
    my ($footer) = grep { $_->{type} == 0 && $_->{subtype} == 1 } @{ $p->{entries} };
    my ($crc) = grep { $_->{id} == 2 } @{ $footer->{tags} };
    my $bad_crc = $p->{bytes};
    substr($bad_crc, $crc->{offset} + 8, 1) ^= "\x01";
    spew("$dir/bad-crc.plog", $bad_crc);
    my ($header) = grep { $_->{type} == 0 && $_->{subtype} == 0 } @{ $p->{entries} };
    my ($features) = grep { $_->{id} == 8 } @{ $header->{tags} };
    my $bad_features = $p->{bytes};
    substr($bad_features, $features->{offset} + 8, 4) = pack 'V', 0x11;
    spew("$dir/bad-features.plog", $bad_features);

    # Query mode reads a PLOG for inspection: it takes the file's own sequence.
    for my $case (
        ['all as expected', $plog, 0, [$PLOG_SEQ, $mine, 1], qr/^$/],
        ['sequence 0 is not checked', $plog, 0, [0, $mine, 1], qr/^$/],
        ['another sequence', $plog, 0, [$PLOG_SEQ + 1, $mine, 1], qr/PLOG failed plog sequence # \/ mine id checks/],
        ['another sequence, not fatal', $plog, 0, [$PLOG_SEQ + 1, $mine, 0], qr/^$/],
        ['another sequence in query mode', $plog, 1, [$PLOG_SEQ + 1, $mine, 1], qr/^$/],
        ['another mine', $plog, 0, [$PLOG_SEQ, 'other-mine', 1], qr/PLOG failed plog sequence # \/ mine id checks/],
        ['a wrong checksum, even with the checks not fatal', "$dir/bad-crc.plog", 1, [$PLOG_SEQ, $mine, 0],
         qr/PLOG failed CRC check.*bad-crc\.plog: \d+ entries of SCN \d+ to \d+ were already coordinated from it/s],
        ['an unknown feature bit', "$dir/bad-features.plog", 1, [$PLOG_SEQ, $mine, 1],
         qr/Unknown features enabled at plog \(#1\): 0011 at offset \d+ of .*bad-features\.plog/],
        ['two values from the host', $plog, 1, [$PLOG_SEQ, $mine], qr/Invalid Perl return structure/],
    ) {
        my ($name, $file, $query_mode, $settings, $want) = @$case;
        like(run_checked($file, $query_mode, @$settings), $want, $name);
    }
};

subtest 'LCRs of tables the apply dictionary does not know' => sub {
    my $plog = $plog_of{'rows, one redo thread'};
    local @CHECK_SETTINGS = ($PLOG_SEQ, mine_id_of($plog), 1);
    local @WARNINGS;
    # Reported once per table in a run: a fresh applier state for this count.
    my $saved = $applier;
    $applier = engine('apply_initialize_applier_structs');
    engine('apply_Perl_sets_C_query_mode', $reader, 0);
    my $state = apply_file_keep_stats($plog);
    engine('apply_Perl_sets_C_query_mode', $reader, 1);
    is($state->{text}, '', 'nothing of them is applied');
    my ($rc, $json) = run_program($dump, '--lcr', '--json', $plog);
    my @rows = grep { ($_->{type} // -1) == 11 } map { JSON::PP->new->decode($_) } split /\n/, $json;
    my %tables = map { ($_->{obj_id} => 1) } @rows;
    is($state->{stats}[3], scalar @rows, 'each counted as left out');
    is_deeply([sort map { $_->[0] } @WARNINGS], [(-6231) x keys %tables], 'one warning per table');
    engine('apply_kill_pending_tran_v', $reader, $applier);
    $applier = $saved;
};

sub apply_file_keep_stats {
    my ($plog) = @_;
    my %state = (text => '');
    engine('apply_reader_open_plog', $reader, $plog, $PLOG_SEQ);
    read_on(\%state);
    engine('apply_reader_close_plog', $reader, $PLOG_SEQ);
    $state{stats} = [engine('apply_get_plog_stats', $applier)];
    engine('apply_clear_applier_structs', $reader, $applier);
    return \%state;
}

subtest 'thread positions: entry 0 is the template, thread ids checked first' => sub {
    my $r = engine('apply_initialize_reader_structs');
    engine('apply_Perl_sets_C_start_scn', $r, 0, '5000');
    engine('apply_Perl_sets_C_current_scn', $r, 0, '4000', '0001.002.00000003');
    engine('apply_Perl_sets_C_current_scn', $r, 3, '4100', '0004.005.00000006');
    is_deeply([engine('apply_get_thread_SCNs', $r, 3)], ['4100', '5000', '5000', '0'], 'thread 3 starts as a copy of entry 0');
    is_deeply([engine('apply_get_thread_SCNs', $r, 1)], ['0', '0', '0', '0'], 'thread 1 made on the way, never set');
    is_deeply([engine('apply_get_thread_SCNs', $r, 0)], ['4000', '5000', '5000', '0'], 'the template is untouched');
    for my $bad (-1, 255, 2**31 - 1) {
        ok(!eval { engine('apply_Perl_sets_C_start_scn', $r, $bad, '1'); 1 }, "thread $bad refused");
    }
    ok(!eval { engine('apply_Perl_sets_C_start_scn', $r, 1, '12x'); 1 }, 'an SCN text that is no number refused');
};

done_testing;
