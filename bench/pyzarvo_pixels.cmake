if(TARGET pyzarvo AND TARGET pyzarvotest AND TARGET Python3::Python)
  zv_bench(pyzarvo_pixels LIBS Python3::Python)
  target_compile_definitions(pyzarvo_pixels PRIVATE ZV_BIN_DIR="$<TARGET_FILE_DIR:pyzarvo>"
    ZV_PY_TEST_DIR="$<TARGET_FILE_DIR:pyzarvotest>")
  add_dependencies(pyzarvo_pixels pyzarvo pyzarvotest zvcore)
endif()
