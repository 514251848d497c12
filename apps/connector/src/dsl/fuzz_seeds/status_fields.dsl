set status.alarmCode = "E" + metadata.code
set status.alarm_message = null
set machine.name = source
