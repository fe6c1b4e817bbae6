# A test over every ELF binary that the build makes: none looks for libraries in the current
# folder, as an empty or relative RUNPATH entry makes the loader do (tests/check_runpaths.sh).

# The file of every executable and shared library that the default build makes, in directory
# and its subdirectories.
function(varnel_built_binaries directory result)
    set(files)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT excluded)
            list(APPEND files $<TARGET_FILE:${target}>)
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory ${subdirectories})
        varnel_built_binaries(${subdirectory} more)
        list(APPEND files ${more})
    endforeach()
    set(${result} ${files} PARENT_SCOPE)
endfunction()

# Called last in the top folder, when every target is known.
function(varnel_runpath_test)
    varnel_built_binaries(${PROJECT_SOURCE_DIR} binaries)
    add_test(NAME binaries_load_libraries_only_from_fixed_folders
             COMMAND sh ${PROJECT_SOURCE_DIR}/tests/check_runpaths.sh ${binaries})
endfunction()
