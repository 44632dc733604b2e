# Both engine modules and the host's modules load, and each engine exports its functions under
# its own package.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }

use_ok($_) for qw(
    Orvane::Tessmark::Error
    Orvane::Tessmark::Host
    Orvane::Tessmark::Settings
    Orvane::Tessmark::Command
    Orvane::Tessmark::SelfCheck
    Orvane::Tessmark::MineEngine
    Orvane::Tessmark::ApplyEngine
);

for my $sub (qw(main::log_from_C main::log_from_C_trc main::ui_warning main::ui_error main::ui_fatal
                main::ui_fatal_assert_c main::ui_fatal_assert_fe Settings::show_variable_C)) {
    ok(defined &{$sub}, "host callback $sub is defined");
}

ok(defined &Orvane::Tessmark::MineEngine::mine_initialize_parser_structs, 'mine engine exports its functions');
ok(defined &Orvane::Tessmark::ApplyEngine::apply_dump_memory_accounting_Perl, 'apply engine exports its functions');
ok(!defined &Orvane::Tessmark::MineEngine::apply_dump_memory_accounting_Perl,
   'apply functions are not exported into the mine package');

done_testing;
