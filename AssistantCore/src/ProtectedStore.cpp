#include <AssistantCore.h>
