#include "app/app.hpp"

int main() {
  vantora::app::run();
}
