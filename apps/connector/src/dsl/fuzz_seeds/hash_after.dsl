when metadata.temp > 80 # hot
set machine.id = status.alarmMessage
