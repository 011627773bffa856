#!/bin/sh
# A Slurm task of motion-batch, installed with it and never generated:
# sbatch passes it the job program and the task's words verbatim, and it runs
# the job program with them as separate words, so no value of the batch is
# ever read as script text. An array task runs its share of the array's list
# of runs (its index from Slurm); the summary job, once the arrays have
# ended, writes the summary of the batch's folders.
#   slurm-task.sh JOB run-task LIST
#   slurm-task.sh JOB summary FOLDERS_FILE ROOT
case $2 in
  run-task) exec "$1" run-task -- "$3" "$SLURM_ARRAY_TASK_ID" ;;
  summary) exec "$1" summary --started --folders "$3" -- "$4" ;;
esac
echo "slurm-task.sh: no task named '$2'" >&2
exit 2
