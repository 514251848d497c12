when status.state == "alarm" && metadata.temp > 80
