# File transfer, clipboard sync and the session's exchange widgets (chat, annotation).
target_sources(quorvan_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/chat_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/annotation_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/chat_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/chat_drawer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/send_file_dialog.cpp
)

if(QV_BUILD_TESTS)
  qv_add_gtest(quorvan_exchange_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/file_sender_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/file_receiver_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/clipboard_sync_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/chat_panel_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/annotation_layer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/session_controls_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/session_exchange_test.cpp
      # The development server is configured after this folder, hence the generator expressions.
      $<$<TARGET_EXISTS:quorvan_devserver_core>:${CMAKE_CURRENT_LIST_DIR}/../../../tests/exchange/exchange_end_to_end_test.cpp>
    LIBS quorvan_app Qt6::WebSockets $<TARGET_NAME_IF_EXISTS:quorvan_devserver_core>
    GUI)
endif()
