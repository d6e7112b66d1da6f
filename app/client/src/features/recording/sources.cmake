# Session recording: ".qvrec" files in "QuorvanRecordings" next to the executable.
target_sources(quorvan_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/recording_service.cpp)
# The recording's file writes run on a one-thread pool of their own.
target_link_libraries(quorvan_app PUBLIC Qt6::Concurrent)
