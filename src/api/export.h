#pragma once
// What crosses a module line (the interfaces in this folder, the exceptions thrown across it,
// the entry points) keeps default visibility, so every module sees one type identity for it
// even in a module built with -fvisibility=hidden.
#define LUMORA_API __attribute__((visibility("default")))
