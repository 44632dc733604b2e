package Orvane::Tessmark::ApplyEngine;
# Loads the engine library. Its functions are called by their own names, for example
# Orvane::Tessmark::ApplyEngine::apply_Perl_sets_C_debug_level(0).
use strict;
use warnings;

our $VERSION = '0.01';

require XSLoader;
XSLoader::load('Orvane::Tessmark::ApplyEngine', $VERSION);

1;
