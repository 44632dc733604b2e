package Orvane::Tessmark::Apply;
# The reference host's apply side: the apply engine's callbacks (package
# Orvane::Tessmark::ApplyEngine), reading a PLOG's header entry without the engine, loading the
# apply dictionary, and the dry run, which drives the engine over PLOG files as a real apply does
# and shows, transaction by transaction in commit order, what would be applied.
use strict;
use warnings;

use Carp ();
use POSIX ();
use Scalar::Util ();
use Time::HiRes ();

use Orvane::Tessmark::ApplyEngine;
use Orvane::Tessmark::Error;
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings ();

# Threaded apply: transaction ends read between two runs of the appliers.
use constant THREADED_BATCH => 256;

our $VERSION = '0.01';

# The version of a dictionary row still valid: 2^49 (as in the mirror).
use constant OPEN_SCN => 562949953421312;

# Object types of the mirror that hold rows: table, table partition, table subpartition.
my @TABLE_TYPES = (2, 19, 34);

my $E = 'Orvane::Tessmark::ApplyEngine::';
sub _engine { my $name = shift; no strict 'refs'; return &{"$E$name"}(@_) }

# ---- The apply engine's callbacks ------------------------------------------------------------

# What get_plog_check_settings answers for the PLOG being read.
my %check = (sequence => 0, mine_id => '', fatal => 1);

sub set_plog_checks {
    my (%args) = @_;
    for my $k (keys %args) {
        Carp::croak("set_plog_checks: unknown setting $k") unless exists $check{$k};
        $check{$k} = $args{$k};
    }
    return;
}

sub plog_checks { return {%check} }

sub Orvane::Tessmark::ApplyEngine::get_plog_check_settings {
    return ($check{sequence}, $check{mine_id}, $check{fatal} ? 1 : 0);
}

# Target connections: made by the code given to set_connector, which returns a handle (for the
# host driver, a DBI handle); a dry run has none.
my $connector;

sub set_connector { $connector = $_[0]; return }

sub Orvane::Tessmark::ApplyEngine::get_new_apply_db_connection {
    if (!$connector) {
        Orvane::Tessmark::Error->throw(kind => 'fatal', number => -6199,
                                       text => 'No target database connection: this run has no target (dry run)');
    }
    return $connector->();
}

sub Orvane::Tessmark::ApplyEngine::close_apply_db_connection {
    my ($handle) = @_;
    return unless Scalar::Util::blessed($handle) && $handle->can('disconnect');
    # A connection of a pool (the host driver's) waits there for the next transaction, its
    # statements still prepared; the engine has ended its transaction.
    if (my $pool = $handle->{private_tsm_pool}) {
        if ($handle->{Active} && eval { $handle->rollback; 1 }) {
            push @$pool, $handle;
            return;
        }
    }
    $handle->disconnect;
    return;
}

# The statement each session of the engine runs now, by session id (reported after a logon and,
# for sessions without a thread of their own, with their statements).
my %session_statement;

sub Orvane::Tessmark::ApplyEngine::register_SQL_command {
    my ($statement, $sid) = @_;
    $session_statement{$sid // 0} = $statement;
    return;
}

sub session_statements { return {%session_statement} }

# Table statistics as the engine reports them, by source object id; and the commit counts.
my %table_stats;
my %commit_stats = (commits => 0, rollbacks => 0);

sub Orvane::Tessmark::ApplyEngine::get_OCI_stats_callback_C {
    my ($object_id, $applied_at_start, $applied, $last_time, $last_status, $conflicts_at_start, $conflicts,
        $inserts, $updates, $deletes, $other) = @_;
    $table_stats{$object_id // 0} = {
        applied_at_start => $applied_at_start, applied => $applied, last_time => $last_time,
        last_status => $last_status, conflicts_at_start => $conflicts_at_start, conflicts => $conflicts,
        inserts => $inserts, updates => $updates, deletes => $deletes, other => $other,
    };
    return;
}

sub Orvane::Tessmark::ApplyEngine::get_OCI_stats_callback_C_commits {
    my ($commits, $rollbacks) = @_;
    %commit_stats = (commits => $commits // 0, rollbacks => $rollbacks // 0);
    return;
}

sub table_statistics { return ({ map { $_ => {%{ $table_stats{$_} }} } keys %table_stats }, {%commit_stats}) }

sub reset_statistics { %table_stats = (); %commit_stats = (commits => 0, rollbacks => 0); return }

# ---- Conflicts --------------------------------------------------------------------------------

# Conflict handlers per table and kind (configure_conflicts), the conflict log, and the answers
# the engine asks for while it resolves a conflict.
my %object_name;     # source object id -> [owner, table], from the mirror
my @handler_rules;   # { owner, table, kind, handler, logging, info, text }
my %conflict_log = (path => undef, fh => undef, seq => 0, run => 0);
my $retry_wait = 1;
my @conflicts;       # this run's log lines as hashes (tests, summaries)

my %HANDLER = map { $_ => 1 } qw(ERROR PAUSE ABORT RETRY DISCARD OVERWRITE OLDER NEWER PLSQL SQL FORCE);
my %LOGGING = map { $_ => 1 } qw(LOG LOG_TRANSACTION NOLOG NOLOG_FORCE);
my %KIND = map { $_ => 1 } qw(NO_DATA TOO_MANY ERROR *);

# The rules of an APPLY_CONFLICT_HANDLERS text: "OWNER.TABLE:KIND:HANDLER[:LOGGING[:INFO]]", rules
# separated by ";". Dies naming the rule that is not one.
sub parse_conflict_handlers {
    my ($text) = @_;
    my @rules;
    for my $rule (grep { /\S/ } split /;/, $text // '') {
        $rule =~ s/\A\s+|\s+\z//g;
        my ($object, $kind, $handler, $logging, $info) = split /:/, $rule, 5;
        my ($owner, $table) = defined $object ? $object =~ /\A\s*([^.\s]+)\.([^.\s]+)\s*\z/ : ();
        ($owner, $table) = ('*', '*') if defined $object && $object =~ /\A\s*\*\s*\z/;
        die "APPLY_CONFLICT_HANDLERS: '$rule' is not OWNER.TABLE:KIND:HANDLER[:LOGGING[:INFO]]\n"
            unless defined $owner && defined $handler;
        s/\A\s+|\s+\z//g for grep { defined } $kind, $handler, $logging;
        ($kind, $handler) = (uc $kind, uc $handler);
        $logging = uc($logging // '') || 'LOG';
        die "APPLY_CONFLICT_HANDLERS: '$rule': the kind is NO_DATA, TOO_MANY, ERROR or *, not '$kind'\n" unless $KIND{$kind};
        die "APPLY_CONFLICT_HANDLERS: '$rule': unknown handler '$handler'\n" unless $HANDLER{$handler};
        die "APPLY_CONFLICT_HANDLERS: '$rule': unknown logging '$logging'\n" unless $LOGGING{$logging};
        push @rules, { owner => uc $owner, table => uc $table, kind => $kind, handler => $handler,
                       logging => $logging, info => $info // '', text => $rule };
    }
    return \@rules;
}

# Sets up conflict handling for a run: object names from the mirror (DBI handle), the handler
# rules (text as APPLY_CONFLICT_HANDLERS), the conflict log file (appended to; undef: none) and the
# wait before a retry the RETRY handler asks for, in seconds.
sub configure_conflicts {
    my (%opt) = @_;
    @handler_rules = @{ parse_conflict_handlers($opt{handlers}) };
    %object_name = ();
    if ($opt{mirror}) {
        my $rows = $opt{mirror}->selectall_arrayref(
            q{select o."OBJ_", u."NAME", o."NAME" from "TSMKOBJ$" o join "TSMKUSER$" u on u."USER_" = o."OWNER_"});
        $object_name{ $_->[0] } = [$_->[1], $_->[2]] for @$rows;
    }
    close $conflict_log{fh} if $conflict_log{fh};
    %conflict_log = (path => $opt{log}, fh => undef, seq => 0, run => time);
    if (defined $opt{log} && length $opt{log}) {
        open my $fh, '>>', $opt{log} or die "Cannot write the conflict log $opt{log}: $!\n";
        $fh->autoflush(1);
        $conflict_log{fh} = $fh;
    }
    $retry_wait = ($opt{retry_wait} // '') =~ /\A[0-9]+(?:\.[0-9]+)?\z/ ? $opt{retry_wait} : 1;
    @conflicts = ();
    return scalar @handler_rules;
}

sub conflicts_logged { return [@conflicts] }

# The rule for a table and kind: the first that matches, in the order written.
sub conflict_handler_for {
    my ($owner, $table, $kind) = @_;
    for my $r (@handler_rules) {
        next unless ($r->{owner} eq '*' || $r->{owner} eq uc $owner) && ($r->{table} eq '*' || $r->{table} eq uc $table);
        next unless $r->{kind} eq '*' || $r->{kind} eq $kind;
        return $r;
    }
    return undef;
}

sub _one_line { my ($t) = @_; $t //= ''; $t =~ s/[\t\r\n]+/ /g; return $t }

sub _log_conflict_line {
    my (%e) = @_;
    $e{time} = POSIX::strftime('%Y-%m-%d %H:%M:%S', localtime);
    push @conflicts, {%e};
    my $fh = $conflict_log{fh} or return;
    print {$fh} join("\t", map { _one_line($e{$_}) } qw(time id event table xid scn key handler retry error statement)), "\n";
    return;
}

sub Orvane::Tessmark::ApplyEngine::get_error_handler_C {
    my ($object_id, $kind, $operation) = @_;
    my $name = $object_name{$object_id // ''} or return ();
    my $r = conflict_handler_for(@$name, $kind // '') or return ();
    return ($r->{handler}, $r->{logging}, $r->{info});
}

sub Orvane::Tessmark::ApplyEngine::log_apply_conflict_C {
    my ($owner, $table, $xid, $scn, $key, $sql, $literal, $binds, $error, undef, $handler, $error_plog, $is_retry) = @_;
    my $id = sprintf '%d-%d', $conflict_log{run}, ++$conflict_log{seq};
    _log_conflict_line(id => $id, event => 'CONFLICT', table => "$owner.$table", xid => $xid, scn => $scn, key => $key,
                       handler => $handler, retry => $is_retry ? 1 : 0, error => $error,
                       statement => length($literal // '') ? $literal : $sql);
    return $id;
}

sub Orvane::Tessmark::ApplyEngine::set_processing_state_C {
    my ($state, $id, $sql, $binds) = @_;
    if ($state == 11) {
        _log_conflict_line(id => $id, event => 'PAUSE', statement => $sql);
        Orvane::Tessmark::Error->throw(kind => 'fatal', number => -6261,
            text => "Conflict $id needs a decision (PAUSE handler), and this run is not interactive: the apply stops "
                  . "with the transaction not committed; statement: " . _one_line($sql));
    }
    if ($state == 12) {
        _log_conflict_line(id => $id, event => 'ABORT', statement => $sql);
        return 0;
    }
    _log_conflict_line(id => $id, event => 'RETRY', statement => $sql);
    Time::HiRes::sleep($retry_wait) if $retry_wait > 0;
    return 1;
}

sub Orvane::Tessmark::ApplyEngine::mark_done_C {
    my ($id, $thread, undef, undef, undef, $object_id, $xid, $table, $owner) = @_;
    _log_conflict_line(id => $id, event => 'DONE', table => "$owner.$table", xid => $xid);
    return 0;
}

sub Orvane::Tessmark::ApplyEngine::mark_discarded_C {
    my ($id, $thread, undef, undef, undef, $object_id, $xid, $table, $owner) = @_;
    _log_conflict_line(id => $id, event => 'DISCARDED', table => "$owner.$table", xid => $xid);
    return 0;
}

sub Orvane::Tessmark::ApplyEngine::sql_handler_C {
    my ($sql, $info) = @_;
    (my $statement = $info // '') =~ s/\{SQL\}/$sql/g;
    return ($statement);
}

sub Orvane::Tessmark::ApplyEngine::get_active_execute_kill_message { return '' }

# ---- PLOG headers ----------------------------------------------------------------------------

my $SIGNATURE = "PLOG\x0a\x20\x0d\x20";
my %HEADER_TAG = (6 => 'mine_id', 7 => 'sequence', 8 => 'features');

# The header entry of a PLOG, read by the file layout alone: { sequence, mine_id, features }
# (mine_id '' when the file names none). undef while the file is too short to hold it (a PLOG
# still being written); dies, naming the file, when it is not a PLOG or its header entry is
# malformed.
sub plog_header {
    my ($file) = @_;
    open my $fh, '<:raw', $file or die "$file: cannot open the PLOG: $!\n";
    my $bytes = '';
    read($fh, $bytes, 65536) // die "$file: cannot read the PLOG: $!\n";
    close $fh;
    my $have = length $bytes;
    my $sig = substr($bytes, 0, $have < 8 ? $have : 8);
    die "$file: not a PLOG file (its first bytes are not the PLOG signature)\n" unless $sig eq substr($SIGNATURE, 0, length $sig);
    return undef if $have < 28;
    my ($size, $type, $subtype) = unpack 'x16 V3', $bytes;
    die "$file: the entry at offset 16 is not the PLOG header entry (type $type.$subtype)\n" if $type != 0 || $subtype != 0;
    die "$file: the header entry at offset 16 has a wrong size ($size words)\n" if $size < 3 || 16 + 4 * $size > 65536;
    return undef if 16 + 4 * $size > $have;
    my %h = (mine_id => '');
    for (my $word = 3; $word < $size;) {
        my $at = 16 + 4 * $word;
        die "$file: tag at offset $at of the header entry does not fit it\n" if $word + 2 > $size;
        my ($tag_size, $id) = unpack "x$at V2", $bytes;
        die "$file: tag at offset $at of the header entry does not fit it\n" if $tag_size < 2 || $word + $tag_size > $size;
        my $data = substr($bytes, $at + 8, 4 * ($tag_size - 2));
        if (my $name = $HEADER_TAG{$id}) {
            die "$file: tag at offset $at of the header entry is empty\n" if $name ne 'mine_id' && length $data < 4;
            $h{$name} = $name eq 'mine_id' ? unpack('Z*', $data) : unpack('V', $data);
        }
        $word += $tag_size;
    }
    die "$file: the header entry names no PLOG sequence\n" unless defined $h{sequence};
    return \%h;
}

# ---- The apply dictionary --------------------------------------------------------------------

# The table settings rows of a run without a target, from the mine's dictionary mirror: every
# table the mirror knows is replicated under its own name, without filters or change capture,
# from SCN 1 on (instantiation SCN 1: every change of it is applied; 0 would mean "not
# instantiated" and leave all of them out).
sub mirror_table_settings {
    my ($mirror) = @_;
    my $types = join ',', @TABLE_TYPES;
    my $ids = $mirror->selectcol_arrayref(qq{select distinct "OBJ_" from "TSMKOBJ\$" where "TYPE_" in ($types) order by 1});
    return [map { [$_, undef, undef, undef, undef, undef, undef, 1, 0, OPEN_SCN] } @$ids];
}

# Loads the apply engine's dictionary: its users and objects from the mirror (DBI handle on the
# SQLite mirror database), its table settings from the target's TSMKAPPLY_DICT_TABLES when a
# target handle is given, else from mirror_table_settings. Returns { TABLES => n, USER => n,
# OBJ => n }, the rows handed to the engine.
sub load_dictionary {
    my ($mirror, %opt) = @_;
    my @kinds = (undef, qw(TABLES USER OBJ));
    my %rows;
    my $count = _engine('apply_dictionary_SQL_count');
    for my $i (1 .. $count) {
        my $text = _engine('apply_dictionary_SQL_text_int', $i);
        my $kind = $kinds[$i] // "query $i";
        my $rows;
        if ($i == 1 && !$opt{target}) {
            $rows = mirror_table_settings($mirror);
        } else {
            my $dbh = $i == 1 ? $opt{target} : $mirror;
            $rows = eval { $dbh->selectall_arrayref($text) }
                or die "Apply dictionary query $i ($kind) failed: " . ($@ || $dbh->errstr) . "\n";
        }
        _engine('apply_dictionary_load_row_int', $i, $_) for @$rows;
        $rows{$kind} = scalar @$rows;
    }
    return \%rows;
}

# ---- The restart state of a dry run -----------------------------------------------------------

# A text file of "NAME VALUE" lines:
#   next_plog_seq N            the first PLOG the next run reads
#   mine_id TEXT               the mine id its PLOGs carry
#   committed_scn S            the highest commit SCN shown
#   committed_xid X            (repeated) the transactions shown that committed at that SCN
#   thread T current C start S the engine's positions of redo thread T
sub write_state {
    my ($path, $s) = @_;
    my $text = "next_plog_seq $s->{next_plog_seq}\nmine_id $s->{mine_id}\ncommitted_scn $s->{committed_scn}\n";
    $text .= "committed_xid $_\n" for sort keys %{ $s->{committed_xids} };
    $text .= "thread $_ current $s->{threads}{$_}{current} start $s->{threads}{$_}{start}\n"
        for sort { $a <=> $b } keys %{ $s->{threads} };
    open my $fh, '>', "$path.tmp" or die "$path.tmp: cannot write the apply state: $!\n";
    print {$fh} $text or die "$path.tmp: $!\n";
    $fh->flush;
    eval { require IO::Handle; $fh->sync };
    close $fh or die "$path.tmp: $!\n";
    rename "$path.tmp", $path or die "$path: cannot replace the apply state: $!\n";
    return;
}

sub read_state {
    my ($path) = @_;
    open my $fh, '<', $path or die "$path: cannot read the apply state: $!\n";
    my %s = (committed_xids => {}, threads => {}, committed_scn => 0, mine_id => '');
    while (my $line = <$fh>) {
        chomp $line;
        next unless length $line;
        if ($line =~ /\Anext_plog_seq ([0-9]{1,10})\z/) { $s{next_plog_seq} = $1 }
        elsif ($line =~ /\Amine_id (.*)\z/) { $s{mine_id} = $1 }
        elsif ($line =~ /\Acommitted_scn ([0-9]{1,20})\z/) { $s{committed_scn} = $1 }
        elsif ($line =~ /\Acommitted_xid (\S+)\z/) { $s{committed_xids}{$1} = 1 }
        elsif ($line =~ /\Athread ([0-9]{1,3}) current ([0-9]{1,20}) start ([0-9]{1,20})\z/) {
            $s{threads}{$1} = { current => $2, start => $3 };
        }
        else { die "$path: not an apply state of tessmark (line $.: $line)\n" }
    }
    die "$path: not an apply state of tessmark (no next_plog_seq)\n" unless defined $s{next_plog_seq};
    return \%s;
}

# ---- Reading PLOGs -----------------------------------------------------------------------------

# Reads one PLOG ({ file, sequence }) to its footer as an apply run does: opens it with its
# checks, hands every LCR to the coordinator, calls on_end after each transaction end the
# coordinator queued and at_footer (when given) once the footer is read, then closes it and
# clears the per-PLOG counters. With `wait` (code), a PLOG still being written is waited for;
# without, a PLOG that ends without its footer is an error naming the file and offset. Counts the
# LCRs and the entries the engine left out in `counts`; calls `progress` between entries.
sub _coordinate_plog {
    my (%a) = @_;
    my ($reader, $applier, $n, $wait, $progress) = @a{qw(reader applier counts wait progress)};
    my ($file, $seq) = @{ $a{plog} }{qw(file sequence)};
    set_plog_checks(sequence => $seq, mine_id => $a{mine_id}, fatal => 1);
    _engine('apply_reader_open_plog', $reader, $file, $seq);
    while (1) {
        my $lcr = _engine('apply_read_LCR', $reader, 0);
        if (!$lcr) {
            my $at = _engine('apply_current_file_position', $reader);
            die "$file: no whole entry at offset $at and no footer before it: the PLOG is still being written or "
                . "was cut off (--follow waits for it)\n" unless $wait;
            $progress->();
            $a{idle}->() if $a{idle};
            $wait->();
            next;
        }
        $n->{lcrs}++;
        my $rc = _engine('apply_coordinate_v', $reader, $applier, $lcr, $seq);
        last if $rc == -1;
        $a{on_end}->() if $rc == 1;
        $progress->();
    }
    $a{at_footer}->() if $a{at_footer};
    _engine('apply_reader_close_plog', $reader, $seq);
    my @stats = _engine('apply_get_plog_stats', $applier);
    $n->{left_out} += $stats[3] + $stats[4] + $stats[5];
    _engine('apply_clear_applier_structs', $reader, $applier);
    return;
}

# ---- The dry run -------------------------------------------------------------------------------

# SCN texts compared as numbers without losing digits (up to 2^64).
sub _scn_cmp {
    my ($x, $y) = @_;
    return length($x) <=> length($y) || $x cmp $y;
}

# The PLOGs in sequence order: [{ file, sequence, mine_id }]. Dies on a file given twice, two
# files of one sequence and a sequence missing between the first and the last. With `wait` (a
# code reference), a PLOG whose header entry is not whole yet is waited for.
sub order_plogs {
    my ($files, $wait) = @_;
    my (%seen, %by_seq);
    for my $file (@$files) {
        die "$file: given twice\n" if $seen{$file}++;
        my $h;
        while (!($h = plog_header($file))) {
            die "$file: the PLOG is too short to hold its header entry (still being written? --follow waits for it)\n"
                unless $wait;
            $wait->();
        }
        die "$file and $by_seq{ $h->{sequence} }{file} are both PLOG sequence $h->{sequence}\n" if $by_seq{ $h->{sequence} };
        $by_seq{ $h->{sequence} } = { file => $file, %$h };
    }
    my @plogs = map { $by_seq{$_} } sort { $a <=> $b } keys %by_seq;
    for my $i (1 .. $#plogs) {
        my ($prev, $cur) = ($plogs[$i - 1]{sequence}, $plogs[$i]{sequence});
        die sprintf("PLOG sequence %d is missing (between %s and %s)\n", $prev + 1, $plogs[$i - 1]{file}, $plogs[$i]{file})
            if $cur != $prev + 1;
    }
    return \@plogs;
}

# Reads the PLOGs and coordinates every LCR; for every transaction that commits changes, calls
# on_transaction with its text (the engine's apply_dry_run_ended_transaction). Options:
#   plogs            PLOG files, in any order (their headers give the order)
#   mirror           DBI handle on the dictionary mirror
#   mine_id          the mine id the PLOGs must carry (default: the first PLOG's)
#   follow           wait for PLOGs still being written until their footer
#   poll_interval    seconds between two looks at a PLOG still being written (default 1)
#   state            restart state file: read when it exists, written after every PLOG
#   debug_level      the engine's debug categories
#   on_transaction   code, called with each transaction's text
#   on_progress      code, called every progress_interval seconds (default 10) with the counts
#   driver           'oci' (default): the engine's sessions; 'host': this host runs each statement
#                    through DBI (apply driver 100, one connection per transaction)
# Returns the counts: { plogs, first_seq, last_seq, lcrs, ended, shown, skipped, open, left_out }.
sub dry_run {
    my (%opt) = @_;
    my $poll = $opt{poll_interval} // 1;
    my $wait = $opt{follow} ? sub { Time::HiRes::sleep($poll) } : undef;
    my $plogs = order_plogs($opt{plogs}, $wait);

    my $state = defined $opt{state} && -e $opt{state} ? read_state($opt{state}) : undef;
    my $mine_id = $opt{mine_id} // ($state ? $state->{mine_id} : $plogs->[0]{mine_id});
    my %committed = (scn => '0', xids => {});
    if ($state) {
        %committed = (scn => $state->{committed_scn}, xids => $state->{committed_xids});
        my $next = $state->{next_plog_seq};
        my @rest = grep { $_->{sequence} >= $next } @$plogs;
        die "$opt{state}: the run goes on with PLOG sequence $next, which is not among the PLOGs given (sequences "
            . "$plogs->[0]{sequence}-$plogs->[-1]{sequence})\n"
            if @rest && $rest[0]{sequence} != $next || !@rest && $plogs->[-1]{sequence} + 1 < $next;
        $plogs = \@rest;
    }

    _engine('apply_Perl_sets_C_debug_level', $opt{debug_level} // 0);
    my $reader = _engine('apply_initialize_reader_structs');
    my $applier = _engine('apply_initialize_applier_structs');
    load_dictionary($opt{mirror});
    my %threads = $state ? %{ $state->{threads} } : ();
    if (%threads) {
        for my $t (sort { $a <=> $b } keys %threads) {
            _engine('apply_Perl_sets_C_current_scn', $reader, $t, $threads{$t}{current}, '');
            _engine('apply_Perl_sets_C_start_scn', $reader, $t, $threads{$t}{start});
        }
    } else {
        _engine('apply_Perl_sets_C_current_scn', $reader, 0, '0', '');
        _engine('apply_Perl_sets_C_start_scn', $reader, 0, '0');
    }

    my %n = (plogs => 0, lcrs => 0, ended => 0, shown => 0, skipped => 0, open => 0, left_out => 0,
             first_seq => @$plogs ? $plogs->[0]{sequence} : undef, last_seq => @$plogs ? $plogs->[-1]{sequence} : undef);
    my $interval = $opt{progress_interval} // 10;
    my $next_progress = Time::HiRes::time() + $interval;
    my $progress = sub {
        return if !$opt{on_progress} || Time::HiRes::time() < $next_progress;
        $next_progress = Time::HiRes::time() + $interval;
        $opt{on_progress}->({ %n, open => _engine('apply_applier_count') });
    };
    # The first PLOG the next run needs: after one that left no transaction open.
    my $next_needed = $state ? $state->{next_plog_seq} : @$plogs ? $plogs->[0]{sequence} : 1;

    for my $p (@$plogs) {
        my ($file, $seq) = @$p{qw(file sequence)};
        _coordinate_plog(reader => $reader, applier => $applier, plog => $p, mine_id => $mine_id, wait => $wait,
                         progress => $progress, counts => \%n, on_end => sub {
            my $before = _engine('apply_applier_count');
            my $text = _engine('apply_dry_run_ended_transaction');
            $n{ended}++ if _engine('apply_applier_count') < $before;
            return unless length $text;
            my ($xid, $scn) = $text =~ /^\@\d+ \S+ xid (\S+) scn (\d+)[^\n]*\n\z/m
                or die "$file: the end of a transaction could not be read from its text:\n$text";
            my $c = _scn_cmp($scn, $committed{scn});
            if ($c < 0 || $c == 0 && $committed{xids}{$xid}) {
                $n{skipped}++;
            } else {
                %committed = (scn => $scn, xids => {}) if $c > 0;
                $committed{xids}{$xid} = 1;
                $n{shown}++;
                $opt{on_transaction}->($text) if $opt{on_transaction};
            }
        });
        $n{plogs}++;
        _engine('apply_update_SCNs_in_status', $reader);
        $next_needed = $seq + 1 if _engine('apply_applier_count') == 0;
        if (defined $opt{state}) {
            my %t;
            for my $thread (0 .. 254) {
                my @scns = eval { _engine('apply_get_thread_SCNs', $reader, $thread) } or last;
                $t{$thread} = { current => $scns[0], start => $scns[1] };
            }
            # The transactions shown are the current position of every thread.
            $_->{current} = $committed{scn} for grep { _scn_cmp($committed{scn}, $_->{current}) > 0 } values %t;
            write_state($opt{state}, { next_plog_seq => $next_needed, mine_id => $mine_id, committed_scn => $committed{scn},
                                       committed_xids => $committed{xids}, threads => \%t });
        }
    }
    $n{open} = _engine('apply_applier_count');
    _engine('apply_kill_pending_tran_v', $reader, $applier);
    return \%n;
}

# A Y/N setting as 1 or 0.
sub _yes { my ($v) = @_; return defined $v && $v =~ /\A[yY]/ ? 1 : 0 }

# ---- The host driver (apply driver 100) -------------------------------------------------------
# The engine hands this host each statement of a transaction to run on the host's own connection
# to the PostgreSQL target: a DBI handle (DBD::Pg, AutoCommit off, values passed as the bytes
# they are: the engine's texts are UTF-8 already). Statements are translated by the engine's
# translator (sql_translate_text, the one the session layer uses), prepared once per text and
# connection, and bound by position from their bind names: the engine's binds ":1" .. ":n" are
# its values in bind-list order, the clock's parameter is the time of the execution. Errors come
# back as Oracle numbers of the SQLSTATE, with the text "ORA-nnnnn: ...". Conflicts stop the
# apply (the engine carries out no handler on this driver); the DDL history and the statistics
# rows of the session layer are not written.

# Oracle error numbers of the SQLSTATEs an apply meets; a lost connection is 3114.
my %ORA_OF_STATE = (
    '23505' => 1,    '23502' => 1400, '22P02' => 1722, '22003' => 1438, '22001' => 12899, '42P01' => 942,
    'P0002' => 1403, 'P0003' => 1422, '40P01' => 60,   '55P03' => 54,   '57014' => 1013,  '57P01' => 28,
    '57P02' => 28,   '57P03' => 1089, '42703' => 904,  '42601' => 900,  '42P07' => 955,   '23514' => 2290,
    '22012' => 1476, '22007' => 1861, '22008' => 1841, '3B001' => 1086, '40001' => 8177,  '42501' => 1031,
    '2BP01' => 2292, '21000' => 1422, '23503' => 2291,
);

# (Oracle number, "ORA-nnnnn: text") of the error DBI reported on the handle.
sub _host_error {
    my ($dbh, $died) = @_;
    my $state = $dbh->state // '';
    my ($text) = split /\n/, ($dbh->errstr // "$died");
    my $code = $ORA_OF_STATE{$state};
    $code //= 3114 if $state =~ /\A08/ || !$dbh->{Active} || !$dbh->ping;
    $code //= 600;
    $text = "not connected to ORACLE ($text)" if $code == 3114;
    return ($code, sprintf('ORA-%05d: %s', $code, $text // ''));
}

# Runs one Oracle statement on the handle: VALUES is an array (bind ":k" is element k-1) or a
# hash by bind name (upper case). Returns (rows, kind); dies with [code, text] when the statement
# cannot be translated or the target refuses it.
sub _host_run {
    my ($dbh, $oracle, $values) = @_;
    my ($text, $names, $kind, $err) = Orvane::Tessmark::ApplyEngine::sql_translate_text($oracle);
    die [$err, $text] if $err;
    my @v = _host_values($names, $values);
    my $rows = eval {
        my $sth = $dbh->prepare_cached($text);
        my $r = $sth->execute(@v);
        $sth->finish if $sth->{Active};
        $r;
    };
    die [_host_error($dbh, $@)] unless defined $rows;
    return ($rows + 0, $kind);
}

# A query through the same translation: its rows, each an array of its columns.
sub _host_rows {
    my ($dbh, $oracle, $values) = @_;
    my ($text, $names, undef, $err) = Orvane::Tessmark::ApplyEngine::sql_translate_text($oracle);
    die [$err, $text] if $err;
    my @v = _host_values($names, $values);
    my $rows = eval { $dbh->selectall_arrayref($dbh->prepare_cached($text), undef, @v) };
    die [_host_error($dbh, $@)] unless $rows;
    return $rows;
}

# _host_rows, or the fatal report `number` naming the text that failed (it stops the apply).
sub _host_rows_or_stop {
    my ($dbh, $oracle, $values, $number) = @_;
    my $rows = eval { _host_rows($dbh, $oracle, $values) };
    Orvane::Tessmark::Error->throw(kind => 'fatal', number => $number,
                                   text => "Execution of '$oracle' failed: " . (ref $@ ? $@->[1] : $@))
        unless $rows;
    return $rows;
}

# The values of a translated statement's placeholders, in order: by name from a hash, by number
# (":1" ...) from an array; " SYSDATE" is the time now.
sub _host_values {
    my ($names, $values) = @_;
    my @v;
    for my $name (split /,/, $names) {
        if ($name eq ' SYSDATE') {
            push @v, POSIX::strftime('%Y-%m-%d %H:%M:%S', localtime);
        } elsif (ref $values eq 'HASH') {
            die [1008, "ORA-01008: not all variables bound (:$name)"] unless exists $values->{$name};
            push @v, $values->{$name};
        } else {
            die [1008, "ORA-01008: not all variables bound (:$name)"]
                unless $name =~ /\A[0-9]+\z/ && $name >= 1 && $name <= @{ $values // [] };
            push @v, $values->[$name - 1];
        }
    }
    return @v;
}

# "alter session set current_schema=NAME", the name quoted unless it is a plain identifier.
sub _schema_switch {
    my ($schema) = @_;
    return 'alter session set current_schema=' . ($schema =~ /\A[A-Z][A-Z0-9_\$#]*\z/ ? $schema : do {
        (my $q = $schema) =~ s/"/""/g;
        qq{"$q"};
    });
}

# The connection of a host-driver apply: a DBI handle on the target with the progress row's key;
# an idle one of the pool (option pool, an array reference) when there is one. Connections given
# back with close_apply_db_connection wait in the pool.
sub host_connection {
    my (%o) = @_;
    while (my $dbh = $o{pool} && pop @{ $o{pool} }) {
        return $dbh if $dbh->{Active} && $dbh->ping;
        eval { $dbh->disconnect };
    }
    my $dbh = DBI->connect($o{dsn}, $o{user}, $o{password} // '',
                           { RaiseError => 1, PrintError => 0, PrintWarn => 0, AutoCommit => 0, pg_enable_utf8 => 0 });
    $dbh->{private_tsm_progress} = { D => $o{qcf_id}, M => $o{mine_name}, A => $o{apply_name} };
    $dbh->{private_tsm_pool} = $o{pool} if $o{pool};
    return $dbh;
}

sub Orvane::Tessmark::ApplyEngine::set_transaction_name {
    my ($dbh, $statement) = @_;
    die "set_transaction_name called on NULL connection\n" unless $dbh;
    my $ok = eval { _host_run($dbh, $statement); 1 };
    die "set_transaction_name: $@->[1]\n" unless $ok;
    return;
}

sub Orvane::Tessmark::ApplyEngine::execute_SQL_command {
    my ($dbh, undef, $sql, undef, $binds, undef, undef, $schema, $logon_schema, undef, undef, undef, undef, undef,
        $savepoint, $do_savepoint) = @_;
    my ($rows, $kind);
    my $ok = eval {
        _host_run($dbh, "SAVEPOINT SPLCR_$savepoint") if $do_savepoint;
        my (undef, undef, $k) = Orvane::Tessmark::ApplyEngine::sql_translate_text($sql);
        if ($k eq 'ddl') {
            # A DDL commits before and after itself, in the schema of the change.
            $dbh->commit;
            _host_run($dbh, _schema_switch($schema)) if length($schema // '');
            ($rows, $kind) = _host_run($dbh, $sql, $binds);
            $dbh->commit;
            _host_run($dbh, _schema_switch($logon_schema)) if length($schema // '') && length($logon_schema // '');
        } else {
            ($rows, $kind) = _host_run($dbh, $sql, $binds);
        }
        1;
    };
    if (!$ok) {
        my ($code, $text) = ref $@ eq 'ARRAY' ? @{ $@ } : _host_error($dbh, $@);
        return ($code, 0, 0, '', $text, undef, '');
    }
    my $result = $kind ne 'dml' ? 0 : $rows == 1 ? 0 : $rows == 0 ? 1 : 2;
    return ($result, 0, 0, '', $result ? "Command affected $rows row(s)." : '', undef, '');
}

# The apply package's variables on the applier's connection (APPLY_PKG_AUDIT, APPLY_PKG_ALWAYS):
# the engine's block with its binds by name (undef: NULL). A failure stops the apply: the target
# lacks the package the settings ask for.
sub Orvane::Tessmark::ApplyEngine::execute_PLSQL_apply_pkg {
    my ($dbh, $block, $names, $values) = @_;
    my %v;
    @v{ map { uc } @$names } = @$values;
    @v{ @$names } = @$values;
    my $ok = eval { _host_run($dbh, $block, \%v); 1 };
    Orvane::Tessmark::Error->throw(kind => 'fatal', number => -6636,
                                   text => "Execution of the apply package block failed: " . (ref $@ ? $@->[1] : $@))
        unless $ok;
    return;
}

# A query of a conflict handler (NEWER, OLDER): its row count and the first column of its first
# row (0 without a row). A failing query stops the apply.
sub Orvane::Tessmark::ApplyEngine::execute_SQL_query {
    my ($dbh, $sql, undef, $binds) = @_;
    my $rows = _host_rows_or_stop($dbh, $sql, $binds, -6627);
    return (scalar @$rows, @$rows ? $rows->[0][0] // 0 : 0);
}

# A PLSQL conflict handler's block (the engine's text, run through the same translation): the
# text its function returned. A failing block stops the apply.
sub Orvane::Tessmark::ApplyEngine::execute_PLSQL_block {
    my ($dbh, $block, undef, $binds) = @_;
    my $rows = _host_rows_or_stop($dbh, $block, $binds, -6630);
    return @$rows ? $rows->[0][0] : undef;
}

# A row-subset check: 1 when the change's row is in the table's subset (the query counts it), 0
# when not, -1 when the query failed (the engine stops the apply).
sub Orvane::Tessmark::ApplyEngine::execute_SQL_query_filter {
    my ($dbh, $sql, undef, $binds) = @_;
    my $rows = eval { _host_rows($dbh, $sql, $binds) };
    my $n = $rows && @$rows ? $rows->[0][0] : undef;
    return -1 unless defined $n;
    return $n > 0 ? 1 : 0;
}

# The progress row and the commit, in the transaction of the changes. The row must be exactly one.
sub Orvane::Tessmark::ApplyEngine::commit_transaction {
    my ($dbh, $scn, $xid) = @_;
    my $key = $dbh->{private_tsm_progress};
    my $rows = eval {
        (_host_run($dbh, 'update TSMKAPPLY set CURRENT_SCN=:c, LAST_CHANGE_DATE = sysdate, LAST_XID = :x WHERE '
                         . 'QCF_ID = :d AND MINE_PROCESS_NAME = :m AND APPLY_PROCESS_NAME = :a',
                   { %$key, C => $scn, X => $xid }))[0];
    };
    if (!defined $rows) {
        my ($code) = ref $@ eq 'ARRAY' ? @{ $@ } : _host_error($dbh, $@);
        return $code;
    }
    if ($rows != 1) {
        eval { $dbh->rollback };
        Orvane::Tessmark::Error->throw(kind => 'fatal', number => -6254,
            text => "The progress update touched $rows rows of TSMKAPPLY for QCF_ID '$key->{D}', MINE_PROCESS_NAME "
                  . "'$key->{M}', APPLY_PROCESS_NAME '$key->{A}' (exactly one must exist); transaction $xid not committed");
    }
    return eval { $dbh->commit; 1 } ? 0 : (_host_error($dbh, $@))[0];
}

sub Orvane::Tessmark::ApplyEngine::commit_transaction_timestamp {
    my ($dbh, $xid, $when, $owner, $table, $col_ts, $col_xid) = @_;
    my $q = sub { (my $n = $_[0]) =~ s/"/""/g; qq{"$n"} };
    my $ok = eval {
        _host_run($dbh, 'update ' . $q->($owner) . '.' . $q->($table) . " set $col_ts = to_date(:d, "
                        . "'yyyy.mm.dd hh24:mi:ss') where $col_xid = :x and $col_ts is null", { D => $when, X => $xid });
        1;
    };
    die "commit_transaction_timestamp: $@->[1]\n" unless $ok;
    return;
}

sub Orvane::Tessmark::ApplyEngine::rollback_transaction {
    my ($dbh) = @_;
    eval { $dbh->rollback } if $dbh && $dbh->{Active};
    return;
}

sub Orvane::Tessmark::ApplyEngine::rollback_savepoint {
    my ($dbh, $savepoint) = @_;
    my $ok = eval { _host_run($dbh, "ROLLBACK TO SAVEPOINT SPLCR_$savepoint"); 1 };
    die "rollback_savepoint: $@->[1]\n" unless $ok;
    return;
}

# ---- Applying to a target ---------------------------------------------------------------------

# The DBI data source of a stand-in target string "pg:host=H port=P dbname=D" (the apply
# dictionary's table settings are read through it).
sub target_dsn {
    my ($tns) = @_;
    my ($params) = $tns =~ /\Apg:(.*)\z/s
        or die "The target '$tns' is not one this host can read its table settings from (it knows pg:... targets)\n";
    my %p = map { split /=/, $_, 2 } grep { length } split /\s+/, $params;
    return 'dbi:Pg:' . join ';', map { "$_=$p{$_}" } sort keys %p;
}

# Applies the PLOGs to a target through the engine's sessions (driver 101) in source commit
# order, starting from the target's own progress row: transactions it names as committed, and
# every one at a lower SCN, are read again but not applied. Options:
#   plogs, mirror, mine_id, follow, poll_interval, debug_level   as for dry_run
#   target           USER[/PASSWORD]@TNS
#   qcf_id, mine_name, apply_name   the progress row's key (defaults TESSMARK, MINE, APPLY)
#   pool_size        sessions of the appliers (default 4)
#   on_progress      code, called every progress_interval seconds (default 10) with the counts
#   driver           'oci' (default): the engine's sessions; 'host': this host runs each statement
#                    through DBI (apply driver 100, one connection per transaction)
#   threaded         the engine's sessions each run on their own thread, up to pool_size
#                    transactions at once (commits in source commit order); the appliers run
#                    every THREADED_BATCH transaction ends, at every PLOG's end and whenever the
#                    reading waits for more
# Returns the counts: { plogs, first_seq, last_seq, lcrs, ended, commits, rollbacks, inserts,
# updates, deletes, other, left_out, open, start_scn, start_xid, end_scn }.
sub apply_to_target {
    my (%opt) = @_;
    require DBI;
    require Orvane::Tessmark::Target;
    my $poll = $opt{poll_interval} // 1;
    my $wait = $opt{follow} ? sub { Time::HiRes::sleep($poll) } : undef;
    my $plogs = order_plogs($opt{plogs}, $wait);
    my $mine_id = $opt{mine_id} // $plogs->[0]{mine_id};
    my ($user, $password, $tns) = Orvane::Tessmark::Target::parse_connect($opt{target});
    my ($qcf, $mine_name, $apply_name) = ($opt{qcf_id} // 'TESSMARK', $opt{mine_name} // 'MINE', $opt{apply_name} // 'APPLY');

    _engine('apply_Perl_sets_C_debug_level', $opt{debug_level} // 0);
    my $reader = _engine('apply_initialize_reader_structs');
    my $applier = _engine('apply_initialize_applier_structs');
    my $host = ($opt{driver} // 'oci') eq 'host';
    die "apply_to_target: the driver is 'oci' or 'host', not '$opt{driver}'\n" if !$host && $opt{driver} && $opt{driver} ne 'oci';
    _engine('apply_setparams_applier_structs', $applier, $host ? 100 : 101, $user, $password, $tns, $qcf, $mine_name,
            $apply_name, $opt{pool_size} // 4, 0,
            1, 1,       # names quoted, binds by :n
            0, 0,       # no error PLOG flag (APPLY_STAGING_DIR decides), LOBs by PL/SQL
            $opt{threaded} ? 1 : 0,  # session threads
            1,          # national text bound as the UTF-16 the PLOG holds (the host gets it as UTF-8)
            _yes(Settings::get('APPLY_PKG_AUDIT')), 0, _yes(Settings::get('APPLY_PKG_ALWAYS')),  # apply package
            0, 0);
    my @pool;
    set_connector($host ? sub {
        host_connection(dsn => target_dsn($tns), user => $user, password => $password, qcf_id => $qcf,
                        mine_name => $mine_name, apply_name => $apply_name, pool => \@pool);
    } : undef);
    _engine('apply_setparams_tfo', $applier, 0, 0, 0);

    # Where the target stands: its progress row, made at the first run.
    my $session = _engine('apply_target_logon', $user, $password, $tns);
    my (undef, $scn, $xid) = eval { _engine('apply_target_progress', $session, $qcf, $mine_name, $apply_name, 1) };
    my $failed = $@;
    _engine('apply_target_logoff', $session);
    die $failed if $failed;

    my $dbh = DBI->connect(target_dsn($tns), $user, $password, { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
    load_dictionary($opt{mirror}, target => $dbh);
    $dbh->disconnect;
    configure_conflicts(mirror => $opt{mirror}, handlers => Settings::get('APPLY_CONFLICT_HANDLERS'),
                        log => Settings::get('APPLY_CONFLICT_LOG'),
                        retry_wait => Settings::get('APPLY_CONFLICT_RETRY_WAIT'));
    _engine('apply_Perl_sets_C_current_scn', $reader, 0, $scn, $xid);
    _engine('apply_Perl_sets_C_start_scn', $reader, 0, '0');
    reset_statistics();

    my %n = (plogs => 0, lcrs => 0, ended => 0, left_out => 0, start_scn => $scn, start_xid => $xid,
             first_seq => $plogs->[0]{sequence}, last_seq => $plogs->[-1]{sequence});
    my $counts = sub {
        _engine('get_OCI_stats');
        my ($tables, $commits) = table_statistics();
        my %c = (%n, commits => $commits->{commits}, rollbacks => $commits->{rollbacks}, open => _engine('apply_applier_count'));
        for my $t (values %$tables) { $c{$_} += $t->{$_} // 0 for qw(inserts updates deletes other conflicts) }
        $c{$_} //= 0 for qw(inserts updates deletes other conflicts);
        return \%c;
    };
    my $interval = $opt{progress_interval} // 10;
    my $next_progress = Time::HiRes::time() + $interval;
    my $progress = sub {
        return if !$opt{on_progress} || Time::HiRes::time() < $next_progress;
        $next_progress = Time::HiRes::time() + $interval;
        $opt{on_progress}->($counts->());
    };

    # Threaded, the appliers run a batch of transactions at a time: in parallel as far as their
    # rows allow.
    my $batch = $opt{threaded} ? THREADED_BATCH : 1;
    my $pending = 0;
    my $run = sub { $pending = 0; _engine('apply_run_appliers_v', $reader, $applier) };
    for my $p (@$plogs) {
        $n{current_seq} = $p->{sequence};
        _coordinate_plog(reader => $reader, applier => $applier, plog => $p, mine_id => $mine_id, wait => $wait,
                         progress => $progress, counts => \%n,
                         on_end => sub { $n{ended}++; $run->() if ++$pending >= $batch },
                         idle => sub { $run->() if $pending },
                         # Transactions waiting for a later change get their turn before the PLOG closes.
                         at_footer => $run);
        _engine('apply_update_SCNs_in_status', $reader);
        $n{plogs}++;
    }
    my $c = $counts->();
    (undef, $c->{end_scn}) = _engine('apply_get_status_SCNs', $reader);
    _engine('apply_kill_pending_tran_v', $reader, $applier);
    eval { $_->disconnect } for splice @pool;
    return $c;
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Apply - the reference host's apply side: callbacks, dictionary, dry run

=head1 SYNOPSIS

    use Orvane::Tessmark::Apply;
    use Orvane::Tessmark::Dictionary;

    my $mirror = Orvane::Tessmark::Dictionary::open_mirror('mirror.db');
    my $counts = Orvane::Tessmark::Apply::dry_run(
        plogs => \@files, mirror => $mirror,
        on_transaction => sub { print $_[0] });

=head1 APPLY ENGINE CALLBACKS

Loading the module defines in package Orvane::Tessmark::ApplyEngine:

=over

=item get_plog_check_settings()

Returns three values: the PLOG sequence the file being opened must have (0: not checked), the
mine id its header entry must name, and whether a failed check stops the engine (1) or is only
logged (0). The host sets them with C<set_plog_checks(sequence =E<gt> N, mine_id =E<gt> TEXT,
fatal =E<gt> 0|1)> before it opens each PLOG; C<plog_checks()> returns them.

=item get_new_apply_db_connection()

Returns a new target connection made by the code given to C<set_connector(CODE)>. Without one (a
dry run has no target) it dies with a fatal report, number -6199.

=item close_apply_db_connection(handle)

Disconnects the handle when it is an object that can; a host-driver connection goes back to its
pool instead (rolled back), for the next transaction.

=item set_transaction_name, execute_SQL_command, commit_transaction, rollback_transaction, rollback_savepoint, commit_transaction_timestamp

The host driver (C<apply_to_target(driver =E<gt> 'host')>): each statement the engine hands over
runs on the connection through DBI, translated by C<sql_translate_text>. C<execute_SQL_command>
returns seven values: the result (0 success, 1 no row, 2 more than one row, else the Oracle
error number of the SQLSTATE), 0, 0, '', the error text ("ORA-nnnnn: ..."), undef (the same
connection) and ''. C<commit_transaction> updates the progress row (exactly one, else it dies)
and commits: 0, or the Oracle number of the failed commit.

=item get_OCI_stats_callback_C(object_id, applied_at_start, applied, last_time, last_status, conflicts_at_start, conflicts, inserts, updates, deletes, other)

=item get_OCI_stats_callback_C_commits(commits, rollbacks)

Keep the table statistics by object id and the commit counts; C<table_statistics()> returns both
(two hash references), C<reset_statistics()> forgets them.

=item get_error_handler_C(object_id, kind, operation)

The conflict handler of the table and kind (NO_DATA, TOO_MANY, ERROR): three values, the
handler, the logging handler and the additional information of the first rule of
C<configure_conflicts> that matches the table's source owner and name; nothing when none
matches (the apply then stops at the conflict with its report).

=item log_apply_conflict_C(owner, table, xid, scn, key, SQL, literal SQL, binds, error, error, handler, error PLOG, is_retry)

Appends a CONFLICT line to the conflict log and returns the conflict's id, "RUN-N": the run's
start time (seconds since 1970) and the conflict's number in the run.

=item set_processing_state_C(state, conflict_id, SQL, binds)

PAUSE (11): this host cannot ask anybody, so it logs a PAUSE line and dies with fatal -6261
("Conflict ID needs a decision (PAUSE handler), and this run is not interactive"): the apply
stops with the transaction not committed, and a later run takes it up again. RETRY (13): logs a
RETRY line, waits APPLY_CONFLICT_RETRY_WAIT seconds and answers 1 (retry; the engine retries a
change at most 3 times). ABORT (12): logs an ABORT line; the engine then stops.

=item mark_done_C(...), mark_discarded_C(...)

Log a DONE or DISCARDED line for the conflict.

=item sql_handler_C(SQL, information)

The SQL handler's statement: the information with C<{SQL}> replaced by the engine's statement.
It runs with the change's binds (":1".. ":n" as in the statement).

=item get_active_execute_kill_message()

Empty: this host never kills the engine's sessions itself.

=back

=head1 CONFLICT HANDLING

C<configure_conflicts(mirror =E<gt> DBH, handlers =E<gt> TEXT, log =E<gt> FILE, retry_wait =E<gt> SECONDS)>
(C<apply_to_target> calls it with the settings APPLY_CONFLICT_HANDLERS, APPLY_CONFLICT_LOG and
APPLY_CONFLICT_RETRY_WAIT). Rules are C<OWNER.TABLE:KIND:HANDLER[:LOGGING[:INFO]]> separated by
";"; OWNER, TABLE and KIND may be C<*>; the first rule that matches wins. A rule that is none
dies naming it. C<parse_conflict_handlers(TEXT)> returns the rules, C<conflict_handler_for(OWNER,
TABLE, KIND)> the one that applies, C<conflicts_logged()> this run's log lines as hashes.

The conflict log is a text file, appended to, one line per event, fields separated by tabs:
time, conflict id, event (CONFLICT, PAUSE, RETRY, ABORT, DONE, DISCARDED), OWNER.TABLE, XID,
apply SCN, LCR key, handler, retry (0/1), error text, statement with its values.

=head1 FUNCTIONS

=over

=item plog_header(FILE)

The PLOG's header entry read by the file layout: C<{ sequence, mine_id, features }>; undef while
the file is too short to hold it; dies naming the file when it is no PLOG.

=item order_plogs(FILES [, WAIT])

The PLOGs in sequence order; dies on a file given twice, two files of one sequence, or a sequence
missing in between. WAIT (code) is called while a header entry is not whole yet; without it such
a file is an error.

=item load_dictionary(MIRROR [, target =E<gt> DBH])

Loads the apply engine's dictionary: users and objects from the mirror, table settings from the
target's TSMKAPPLY_DICT_TABLES or, without a target, C<mirror_table_settings(MIRROR)>: every
table of the mirror replicated under its own name from instantiation SCN 1 on.

=item dry_run(%options)

Drives the engine over the PLOGs as an apply run does (positions, then per PLOG: open, read and
coordinate every LCR, close) and calls C<on_transaction> with the text of each transaction that
commits changes, in commit order; nothing of rolled-back work. See the source for the options.
With C<state>, a restart state is written after every PLOG, and a later run given it shows only
the transactions not shown before: it starts at the first PLOG that may hold an entry of a
transaction left open, has the engine leave out entries older than each thread's restart point,
and skips transactions committed at or below the highest commit SCN shown (those of that SCN by
XID).

=item read_state(FILE), write_state(FILE, STATE)

The restart state file (written to FILE.tmp, synced and renamed).

=back

=cut
