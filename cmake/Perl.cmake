# Compile flags and headers of the perl that will load the modules.
find_program(PERL_EXECUTABLE perl REQUIRED)
execute_process(COMMAND ${PERL_EXECUTABLE} -MConfig -e "print \$Config{archlib}"
                OUTPUT_VARIABLE PERL_ARCHLIB OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PERL_EXECUTABLE} -MConfig -e "print \$Config{ccflags}"
                OUTPUT_VARIABLE PERL_CCFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
set(PERL_CORE_DIR ${PERL_ARCHLIB}/CORE)
if(NOT EXISTS ${PERL_CORE_DIR}/perl.h)
  message(FATAL_ERROR "perl.h not found in ${PERL_CORE_DIR}: install libperl-dev")
endif()
separate_arguments(PERL_CCFLAGS_LIST UNIX_COMMAND "${PERL_CCFLAGS}")
# Keep only the definitions; include paths and optimisation are ours.
set(PERL_DEFINES "")
foreach(f ${PERL_CCFLAGS_LIST})
  if(f MATCHES "^-D")
    list(APPEND PERL_DEFINES ${f})
  endif()
endforeach()

# Interface target for code that includes perl.h (the host boundary only).
add_library(tsm_perl_headers INTERFACE)
target_include_directories(tsm_perl_headers SYSTEM INTERFACE ${PERL_CORE_DIR})
target_compile_options(tsm_perl_headers INTERFACE ${PERL_DEFINES})

# libperl for test programs that embed an interpreter (the modules never link it).
find_library(PERL_LIBRARY NAMES perl libperl.so.5.36 perl5.36
             PATHS ${PERL_CORE_DIR} /usr/lib/x86_64-linux-gnu /usr/lib)
