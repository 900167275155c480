#include "app/app.hpp"

int main(int argc, char** argv) { return larkspan::app::run(argc, argv); }
