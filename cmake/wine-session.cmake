# With an emulator (Wine), the tests of a run share one Wine session: a setup test starts it,
# a cleanup test ends it, and varnel_use_wine_session() makes a directory's tests need it.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME wine_session_start
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh start ${CMAKE_BINARY_DIR})
    add_test(NAME wine_session_stop
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh stop ${CMAKE_BINARY_DIR})
    set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session)
    set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
endif()

function(varnel_use_wine_session)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        get_property(tests DIRECTORY PROPERTY TESTS)
        if(tests)
            set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine_session)
        endif()
    endif()
endfunction()
