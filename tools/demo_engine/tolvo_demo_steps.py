# Task schema of the demo engine: a task of `steps` steps, each `step_seconds` long.
# The service runs this text for every new task of the schema; it accepts the task only when
# TaskSchema can be built from the task's input datasets and parameters.
import math
from typing import List, Optional, Union

from pydantic import BaseModel, validator

id = "tolvo_demo_steps"
name = "Demo steps"
description = "Counts a number of steps, waiting a while at each; no datasets are needed."


def _number(value, field):
    # Parameters come from client bodies where every number is a double, so 3.0 is a valid
    # count; a flag is not a number here, nor is text.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(field + " must be a number")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(field + " must be finite")
    return value


class DatasetInput(BaseModel):
    id: str = ""
    type: Optional[int] = None
    state: Optional[int] = None


class TaskParameters(BaseModel):
    steps: int = 5
    step_seconds: float = 1.0

    @validator("steps", pre=True)
    def _check_steps(cls, value):
        value = _number(value, "steps")
        if value != int(value):
            raise ValueError("steps must be an integral number")
        value = int(value)
        if not 0 <= value <= 10000:
            raise ValueError("steps must be from 0 to 10000")
        return value

    @validator("step_seconds", pre=True)
    def _check_step_seconds(cls, value):
        value = float(_number(value, "step_seconds"))
        if not 0.0 <= value <= 3600.0:
            raise ValueError("step_seconds must be from 0 to 3600")
        return value


class TaskSchema(BaseModel):
    dataset_in_descriptors: Optional[Union[DatasetInput, List[DatasetInput]]] = None
    parameters: TaskParameters = TaskParameters()
