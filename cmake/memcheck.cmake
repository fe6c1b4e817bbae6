# varnel_memcheck_test(name target args...): with VARNEL_MEMCHECK, runs a test program once more
# under valgrind memcheck; any memory error or definite or indirect leak fails it.
if(VARNEL_MEMCHECK)
    find_program(VARNEL_VALGRIND valgrind REQUIRED)
endif()

function(varnel_memcheck_test name target)
    if(VARNEL_MEMCHECK)
        add_test(NAME memcheck_${name}
                 COMMAND ${VARNEL_VALGRIND} -q --error-exitcode=1 --leak-check=full
                         --errors-for-leak-kinds=definite,indirect $<TARGET_FILE:${target}> ${ARGN})
        set_tests_properties(memcheck_${name} PROPERTIES LABELS memcheck)
    endif()
endfunction()
