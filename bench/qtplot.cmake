find_package(Qt6 REQUIRED COMPONENTS Widgets)
zv_bench(qtplot LIBS zvqtshared)
