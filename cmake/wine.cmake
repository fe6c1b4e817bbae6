# Tests under Wine, in one place: the runner (run-under-wine.sh, the emulator of the mingw
# builds), the session that a run's tests share (wine-session.sh) and the rules below.
#
# Wine's own faults that these work around, each named once with what was seen (Wine 8.0,
# Debian 12, prefixes made anew in build trees):
# [server-lifetime]   Debian's Wine server ends with its last program; a program that started at
#                     that moment lost its connection or never ran, and the tool test's hundred
#                     short runs met that often enough to fail or hang a run. The tests of a run
#                     share one lasting server: the fixture wine_session_start/stop below.
# [late-setup]        A new prefix completed its setup in the session after the one that made it
#                     and ended that session's programs: a 32-bit test program stopped early
#                     with status 0 and passed. wine-session.sh start runs a 64-bit and a 32-bit
#                     program through a first session, then checks that both answer in the
#                     lasting one before any test starts.
# [inherited-handles] The services that a session's first program brings up inherit its handles
#                     and held the test runner's pipe open after the program had ended: the
#                     session's first programs write to /dev/null, the runner's tries to files.
# [never-ran]         A program that never ran still ended with status 0: a test passes only on
#                     its program's own success line (varnel_wine_pass_line), and the runner
#                     tries again a program that must print and ended with status 0 in silence.
# [lost-connection]   "wine client error:..." on standard error: the program lost its connection
#                     to the server (seen at a program's start). The runner tries it again.
# [not-started]       Wine starts every program through its start.exe ("start.exe /exec PROGRAM"),
#                     which now and then could not start it: status 1 and, on standard output,
#                     "Application could not be started, or no application associated with the
#                     specified file." and "ShellExecuteEx failed: Internal error.". Seen 4 times in
#                     16000 encodes and decodes of varnelcrypt.exe (mingw-x64, eight at a time, one
#                     lasting session), and in a CI run's tool test, where the decode's failure
#                     showed only its empty standard error; later once in a full run (an
#                     `encode - -` reading a file), tried again and passed. None in 9600 such runs
#                     of the mingw-x86 build. A Windows path to the program goes through start.exe
#                     too. The runner tries again every program that shows it, even one whose
#                     standard input cannot be given twice: a program that never started has read
#                     nothing.
# [silent-failure]    varnelcrypt.exe ended with status 1 and nothing on standard error in two
#                     full runs, each in one encode of a few bytes (standard output was not
#                     kept); [not-started] fits what was seen. The tool reports every failure
#                     on standard error, in a line that begins "varnelcrypt: ", before it exits
#                     1, so an exit 1 without that line was never the tool's own: the runner
#                     tries again a run of such a program (VARNEL_WINE_EXPLAINS_FAILURES holds
#                     the line's start: the tool's tests) that ended so.
# [handle-count]      GetProcessHandleCount answers 0, and reading the system handle table
#                     crashed the server ("wineserver crashed" after get_system_handles) when a
#                     process started or ended meanwhile: every program of the session then
#                     ended early with status 0, lost its connection or hung. The tests count
#                     handles by probing their slots (open_handle_count in testkit/handles.cpp).
# The runner logs every retry to wine-retries.log in the build tree; tools/test.sh prints it.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME wine_session_start
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh start ${CMAKE_BINARY_DIR})
    add_test(NAME wine_session_stop
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh stop ${CMAKE_BINARY_DIR})
    set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session)
    set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
endif()

# varnel_wine_pass_line(test regex [FAIL regex]): under Wine the test passes only when its
# program prints its own success line, and fails on the FAIL line whatever its status
# ([never-ran]). Elsewhere its exit status rules.
function(varnel_wine_pass_line test pass)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "FAIL" "")
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${pass}")
        if(arg_FAIL)
            set_tests_properties(${test} PROPERTIES FAIL_REGULAR_EXPRESSION "${arg_FAIL}")
        endif()
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT VARNEL_WINE_EXPECTS_OUTPUT=1)
    endif()
endfunction()

# Called last in a folder: under Wine its tests need the session, and the runner names each
# test in its retry log. A test that misses it (made after the call, or in a folder that never
# makes it) stops the configure, named, once every folder is read.
function(varnel_use_wine_session)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        get_property(tests DIRECTORY PROPERTY TESTS)
        foreach(test ${tests})
            set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wine_session)
            set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT VARNEL_WINE_TEST=${test})
        endforeach()
        set_property(GLOBAL APPEND PROPERTY varnel_wine_session_tests ${tests})
        get_property(checked GLOBAL PROPERTY varnel_wine_session_checked SET)
        if(NOT checked)
            set_property(GLOBAL PROPERTY varnel_wine_session_checked TRUE)
            cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
                           CALL varnel_check_wine_session ${CMAKE_SOURCE_DIR})
        endif()
    endif()
endfunction()

# Every test of the folder and the folders below it, but the session's own, has the session.
function(varnel_check_wine_session folder)
    get_property(session_tests GLOBAL PROPERTY varnel_wine_session_tests)
    set(missing)
    set(folders ${folder})
    while(folders)
        list(POP_FRONT folders folder)
        get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
        foreach(test ${tests})
            if(NOT test IN_LIST session_tests AND NOT test MATCHES "^wine_session_(start|stop)$")
                file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${folder}/CMakeLists.txt)
                list(APPEND missing "${test} (${where})")
            endif()
        endforeach()
        get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${below})
    endwhile()
    if(missing)
        list(JOIN missing "\n  " missing)
        message(FATAL_ERROR "Under Wine these tests would run without the shared session: call "
                            "varnel_use_wine_session() after the last test of their folder.\n  "
                            "${missing}")
    endif()
endfunction()
