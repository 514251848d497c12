#include "pipeline/executor/compiled_pipeline.hpp"
