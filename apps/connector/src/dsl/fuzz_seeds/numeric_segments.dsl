set metadata.first_axis = axes.0.position
set metadata.second = metadata.list.1
