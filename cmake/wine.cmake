# Tests under Wine, in one place: the runner (run-under-wine.sh, the emulator of the mingw
# builds), the session that a run's tests share (wine-session.sh) and the rules below.
#
# Wine's own faults (Wine 8.0, Debian 12, a new prefix in each build tree): what each is, what
# is done about it, and where it shows.
# [server-lifetime]   Debian's Wine server ends with its last program, and a program starting
#                     then loses it or never runs. The tests of a run share one lasting server
#                     (the fixture below). Without it the tool tests fail or hang now and then.
# [late-setup]        A new prefix finishes its setup in the next session and ends that
#                     session's programs, so a 32-bit test stops early with status 0. The
#                     session's start runs a 64-bit and a 32-bit program through a first session
#                     and waits until both answer in the lasting one; it fails if they do not.
# [inherited-handles] The services a session's first program starts inherit its handles and
#                     hold the test runner's pipe open after it ends. The session's first
#                     programs write to /dev/null, the runner's tries to files. Else a finished
#                     test waits for the session to end.
# [never-ran]         A program that never ran ends with status 0. A test passes only on its
#                     own success line (varnel_wine_pass_line), and the runner tries again a
#                     program that must print and printed nothing. In the retry log.
# [lost-connection]   "wine client error:..." on standard error: the program lost the server.
#                     The runner tries it again. In the retry log.
# [not-started]       start.exe, through which Wine starts every program (a Windows path to it
#                     too), fails to: status 1 and "ShellExecuteEx failed: Internal error.". The
#                     runner tries it again, even with a standard input that cannot be given
#                     twice, since the program read none of it. In the retry log.
# [silent-failure]    Status 1 with no line on standard error, which the tool never gives: it
#                     explains each failure in a line that begins "varnelcrypt: " (held by
#                     VARNEL_WINE_EXPLAINS_FAILURES). The runner tries it again; [not-started]
#                     with its output lost fits it. In the retry log.
# [handle-count]      GetProcessHandleCount answers 0, and reading the system handle table
#                     crashes the server when a process starts or ends meanwhile. The tests
#                     count handles by probing their slots (testkit/handles.cpp). A crash shows
#                     as "wineserver crashed", then every program of the session fails.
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
