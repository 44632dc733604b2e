// Engine states live until the process ends by design (the host never frees them); the leak
// checker is told so, and reports everything else.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:mine_initialize_parser_structs\n"
           "leak:mine_initialize_reader_structs\n"
           "leak:apply_initialize_reader_structs\n"
           "leak:apply_initialize_applier_structs\n"
           // Dictionary records and their texts are never released: reloading a query's table
           // drops the earlier records from the chains, but others may still point at them.
           "leak:mine_dictionary_load_row_int\n"
           "leak:apply_dictionary_load_row_int\n";
}
