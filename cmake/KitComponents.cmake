# -DKIT_COMPONENTS in either tree: the names asked for, closed over what
# they need. KIT_NEEDS_<name> lists what <name> links; the result holds each
# name once, the ones asked for first.
function(kit_close_over_needs out_var)
    set(wanted ${ARGN})
    set(queue ${ARGN})
    # Each round adds at least one name or ends.
    while(queue)
        list(POP_FRONT queue name)
        foreach(need IN LISTS KIT_NEEDS_${name})
            if(NOT need IN_LIST wanted)
                list(APPEND wanted ${need})
                list(APPEND queue ${need})
            endif()
        endforeach()
    endwhile()
    set(${out_var} ${wanted} PARENT_SCOPE)
endfunction()
