# Settings files and overrides, and how the engine reads them through Settings::show_variable_C.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings;
use Orvane::Tessmark::MineEngine;

use lib 't/lib';
use TsmTest qw(scratch_dir write_file);

my $dir = scratch_dir();


subtest 'file format' => sub {
    Settings::clear();
    my $file = write_file('a.conf', join '',
        "# comment\n",
        "\n",
        "   \t\n",
        "  # indented comment\n",
        "_MINE_REPORT_INVALID_DATA = 1\n",
        "\t_ENABLE_5_19_PARSE\t=\tN  \r\n",
        "APPLY_STAGING_DIR = a=b # not a comment\n",
        "EMPTY =\n",
        "_MINE_REPORT_INVALID_DATA=3\n",
        "no_newline_at_end = last");
    is(Settings::load_file($file), 6, 'counts the assignments');
    my %expect = (
        _MINE_REPORT_INVALID_DATA => '3',
        _ENABLE_5_19_PARSE        => 'N',
        APPLY_STAGING_DIR         => 'a=b # not a comment',
        EMPTY                     => '',
        no_newline_at_end         => 'last',
    );
    is(Settings::show_variable_C($_), $expect{$_}, "$_") for sort keys %expect;
    is(Settings::show_variable_C('_DEBUG_PEH_LEAKS'), undef, 'an unknown name is undef');
    is(Settings::show_variable_C(undef), undef, 'no name is undef');
    is(Settings::show_variable_C('_enable_5_19_parse'), undef, 'names are case sensitive');
    is_deeply([map { $_->[0] } Settings::list()], [sort keys %expect], 'list in name order');
};

subtest 'later files and overrides win' => sub {
    Settings::clear();
    Settings::load_file(write_file('b1.conf', "A = 1\nB = 1\n"));
    Settings::load_file(write_file('b2.conf', "B = 2\nC = 2\n"));
    Settings::set_from_assignment('C=3');
    Settings::set(D => 4);
    is(Settings::to_text(), "A = 1\nB = 2\nC = 3\nD = 4\n", 'merged');
    Settings::unset('A');
    is(Settings::get('A'), undef, 'unset');
};

subtest 'bad input is refused with its place' => sub {
    Settings::clear();
    Settings::set(KEEP => 'old');
    my $file = write_file('bad.conf', "KEEP = new\n# fine\nthis line has no equals sign\n");
    ok(!eval { Settings::load_file($file); 1 }, 'a line that is no assignment');
    like($@, qr/\Q$file\E line 3: expected NAME = value/, 'names file and line');
    is(Settings::get('KEEP'), 'old', 'nothing of a bad file is taken');

    ok(!eval { Settings::load_file("$dir/none.conf"); 1 }, 'a missing file');
    like($@, qr/^Cannot read settings file .*none\.conf: /, 'names the file');

    for my $bad ('1ABC = x', 'A B = x', '= x') {
        ok(!eval { Settings::set_from_assignment($bad); 1 }, "override '$bad' refused");
    }
    ok(!eval { Settings::set('bad name', 1); 1 }, 'set refuses a bad name');
};

subtest 'the engine reads its settings from the host' => sub {
    # The invalid-date replacement is the one setting whose effect shows from outside: its bytes
    # are allocated under their own purpose (-5280), visible in the memory accounting dump.
    my $replacement_size = sub {
        my ($hex) = @_;
        Settings::clear();
        Settings::set(_MINE_FIX_INVALID_DATE_NEW_VALUE => $hex);
        Orvane::Tessmark::MineEngine::mine_clear_memory_acc_Perl();
        Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
        my $dump = join '', Orvane::Tessmark::Host::capture_log(
            sub { Orvane::Tessmark::MineEngine::mine_dump_memory_accounting_Perl() });
        return $dump =~ /^\s+-5280\s+1\s+1\s+(\d+)\s/m ? $1 : 'none';
    };
    is($replacement_size->(''), 'none', 'an empty text leaves no value');
    my $two = $replacement_size->('7877');
    like($two, qr/^\d+$/, 'a value is allocated for 7877');
    is($replacement_size->('78776'), $two, 'an odd-length text drops its last digit');
    is($replacement_size->('787766'), $two + 1, 'each further pair of digits is one more byte');
};

subtest 'a host under fatal warnings' => sub {
    use warnings FATAL => 'all';
    # Answers a careless host might give for numbers and texts; none may make the engine die.
    for my $answer (undef, '', 'abc', '12abc', ' 7 ', 'Yes') {
        my $label = defined $answer ? "'$answer'" : 'undef';
        no warnings 'redefine';
        local *Settings::show_variable_C = sub { return $answer };
        my $ps = eval { Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0) };
        ok($ps, "settings answering $label") or diag($@);
    }
};

subtest 'an error raised by the settings lookup reaches the caller unchanged' => sub {
    my $error = bless { why => 'settings store offline' }, 'My::HostError';
    no warnings 'redefine';
    local *Settings::show_variable_C = sub { die $error };
    ok(!eval { Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0); 1 },
       'the engine call fails');
    is($@, $error, 'with the very object the host died with');
};

done_testing;
